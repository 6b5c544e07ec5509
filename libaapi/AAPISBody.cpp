/*
 * Gathers body segments into one string up to a limit, and sends the start and body of an answer.
 * startAnswer neither ends nor aborts the response itself; its result tells the caller which is
 * left to do.
 */
#include "libaapi/AAPISBody.h"

#include <cstring>
#include <memory>

#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPIWire.h"

void AAPISBody::add(uskb* segment) {
    // Taking ownership first frees the segment on every path, refused ones included.
    std::unique_ptr<uskb> owned(segment);
    if (mTooLong || !owned) return;
    size_t n = static_cast<size_t>(owned->len());
    // The limit is inclusive: with 102400, a body of exactly 102400 bytes passes and one more byte
    // marks it too long. Text gathered earlier stays until clear.
    if (mBody.size() + n > mMax) {
        mTooLong = true;
        return;
    }
    mBody.append(reinterpret_cast<const char*>(owned->data()), n);
}

AnswerRest startAnswer(AAPIResponseChannel* channel, AAPIRequest* request,
                       const AAPIResponse& response, const std::string& body, const char* op) {
    channel->startResponse(request, &response);
    if (body.empty()) return AnswerRest::kEnd;
    // The segment length is an int, so a body above 0x7fffffff bytes takes the same path as a
    // failed allocation.
    uskb* segment = body.size() <= 0x7fffffffu
                        ? alloc_uskb(static_cast<int>(body.size()), aapiwire::kHeadroom)
                        : nullptr;
    if (!segment) {
        DlogFunc(1, "%s: out of memory", op);
        return AnswerRest::kAbort;
    }
    memcpy(segment->data(), body.data(), body.size());
    segment->put(static_cast<int>(body.size()));
    int rc = channel->sendResponseBody(request, segment, nullptr);
    if (!RS_ASSERT_TEXT(rc == kAsyncOK || rc == kAsyncIOError,
                        "body_rc==kAsyncOK || body_rc==kAsyncIOError")) {
        if (rc == kAsyncWouldBlock) delete segment;  // not taken: ours still
        rc = kAsyncOK;
    }
    return rc == kAsyncIOError ? AnswerRest::kGone : AnswerRest::kEnd;
}
