/*
 * Collects a request's body, passes it to an asynchronous command and relays the command's single
 * answer to the channel. The command may answer inside handleRequest or later. mAnswered blocks a
 * second answer, and mCommandRunning tells whether an abort must reach the command.
 */
#include "libaapi/AAPISAsyncBResponder.h"

#include "common/Dlog.h"
#include "common/uskb.h"

AAPISAsyncBResponder::AAPISAsyncBResponder(AAPISAsyncCommand* command) : mCommand(command) {}

AAPISAsyncBResponder::~AAPISAsyncBResponder() = default;

// mAnswered is left alone on purpose of order: it stays true after the answer, so a late second
// one is refused until doStart clears it.
void AAPISAsyncBResponder::resetState() {
    mBody.clear();
    mTimeout = 60;
    mCommandRunning = false;
}

void AAPISAsyncBResponder::doStart() {
    RS_ASSERT_TEXT(mBody.text().empty(), "mReqBody.length()==0");
    mAnswered = false;
}

void AAPISAsyncBResponder::doRcvBody(uskb* segment) { mBody.add(segment); }

void AAPISAsyncBResponder::doEnd() {
    // The command is never started here, so a later abort does not reach it.
    if (mBody.tooLong()) {
        sendResponse(AAPIResponse(AAPI_RC_ERROR), AAPISUtil::createRcResponse(1, "Request too long"));
        return;
    }
    // Set before the call because the command may answer inside it; resetState must be the last to
    // write the flag.
    mCommandRunning = true;
    try {
        // The command receives references to mBody's text and to mTimeout, and answering resets
        // both, so it must not read the body after it has answered.
        mCommand->handleRequest(*getCurRequest(), mBody.text(), mTimeout, this);
    } catch (const std::exception& e) {
        if (!mAnswered)
            sendResponse(AAPIResponse(AAPI_RC_ERROR), AAPISUtil::createRcResponse(1, e.what()));
    }
}

void AAPISAsyncBResponder::sendResponse(const AAPIResponse& response, const std::string& body) {
    AAPIRequest* request = getCurRequest();
    AAPIResponseChannel* channel = getRespChannel();
    if (mAnswered || !request || !channel) {
        DlogFunc(1, "%s: no request to answer", "sendResponse");
        return;
    }
    mAnswered = true;
    AnswerRest rest = startAnswer(channel, request, response, body, "sendResponse");
    // The request is gone, so not even resetState may run.
    if (rest == AnswerRest::kGone) return;
    resetState();
    if (rest == AnswerRest::kAbort)
        channel->abortResponse(request);
    else
        channel->endResponse(request);
}

void AAPISAsyncBResponder::abortResponse() {
    AAPIRequest* request = getCurRequest();
    AAPIResponseChannel* channel = getRespChannel();
    resetState();
    if (mAnswered || !request || !channel) return;
    mAnswered = true;
    channel->abortResponse(request);
}

void AAPISAsyncBResponder::doAbort() {
    if (mCommandRunning) mCommand->abortRequest();
    resetState();
}
