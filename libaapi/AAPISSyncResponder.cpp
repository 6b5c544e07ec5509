/*
 * Gathers a request's body, runs one synchronous command on it when the request ends, and sends
 * the answer. A body over the limit or a std::exception from the command becomes an error report
 * with rc 1, which is sent along the same path as a success. The name of the running command is
 * published from doStart until doEnd or doAbort clears it.
 */
#include "libaapi/AAPISSyncResponder.h"

#include <atomic>
#include <typeinfo>

#include "common/Dlog.h"
#include "common/uskb.h"

namespace {

// The type name of the running command, not the command: a dump from a
// signal handler must never touch an object that may be gone.
std::atomic<const char*> gCurSyncCommand{nullptr};
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "read from a signal handler");

// One byte stays free for the terminator: with size 8, copying stops at length 7.
size_t appendText(char* buf, size_t size, size_t len, const char* text) {
    while (*text && len + 1 < size) buf[len++] = *text++;
    return len;
}

}  // namespace

AAPISSyncResponder::AAPISSyncResponder(AAPISCommand* command) : mCommand(command) {}

AAPISSyncResponder::~AAPISSyncResponder() = default;

size_t AAPISSyncResponder::WhoIsRunning(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    const char* name = gCurSyncCommand.load();
    size_t len = appendText(buf, size, 0, name ? name : "no AAPISSyncResponder");
    len = appendText(buf, size, len, " is running\n");
    buf[len] = '\0';
    return len;
}

std::string AAPISSyncResponder::WhoIsRunning() {
    char buf[256];
    size_t len = WhoIsRunning(buf, sizeof(buf));
    return std::string(buf, len);
}

void AAPISSyncResponder::doStart() {
    RS_ASSERT_TEXT(mBody.text().empty(), "mReqBody.length()==0");
    const AAPISCommand& command = *mCommand;
    // typeid of the dereferenced command gives its dynamic class. The name has static storage, so
    // it outlives the command.
    gCurSyncCommand = typeid(command).name();
}

void AAPISSyncResponder::doRcvBody(uskb* segment) { mBody.add(segment); }

void AAPISSyncResponder::doEnd() {
    AAPIResponse response;
    std::string body;
    if (mBody.tooLong()) {
        body = AAPISUtil::createRcResponse(1, "Request too long");
        response.setRc(AAPI_RC_ERROR);
    } else {
        try {
            (*mCommand)(*getCurRequest(), mBody.text(), response, body);
        } catch (const std::exception& e) {
            body = AAPISUtil::createRcResponse(1, e.what());
            response.setRc(AAPI_RC_ERROR);
        }
    }

    AAPIRequest* request = getCurRequest();
    AAPIResponseChannel* channel = getRespChannel();
    AnswerRest rest = startAnswer(channel, request, response, body, "doEnd");
    // After kGone neither abortResponse nor endResponse is called; only the published name is
    // still cleared.
    if (rest != AnswerRest::kGone) {
        mBody.clear();
        if (rest == AnswerRest::kAbort)
            channel->abortResponse(request);
        else
            channel->endResponse(request);
    }
    gCurSyncCommand = nullptr;
}

void AAPISSyncResponder::doAbort() {
    mBody.clear();
    gCurSyncCommand = nullptr;
}
