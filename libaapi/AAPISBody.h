#pragma once

#include <string>

class uskb;

// The request body a responder gathers before it answers, up to a maximum:
// a body that would pass it is marked too long and gathered no further.
class AAPISBody {
public:
    static const unsigned kDefaultMax = 102400;

    // Takes segment and releases it.
    void add(uskb* segment);
    void clear() {
        mBody.clear();
        mTooLong = false;
    }

    const std::string& text() const { return mBody; }
    bool tooLong() const { return mTooLong; }
    void setMax(unsigned max) { mMax = max; }

private:
    unsigned mMax = kDefaultMax;
    std::string mBody;
    bool mTooLong = false;
};

class AAPIRequest;
class AAPIResponse;
class AAPIResponseChannel;

// What is left to do after startAnswer.
enum class AnswerRest {
    kEnd,    // end the response
    kAbort,  // the body could not be allocated (logged with op): abort it
    kGone,   // the channel failed: the request is gone, touch nothing
};

// Starts the answer on channel and hands a non-empty body over as one
// segment.
AnswerRest startAnswer(AAPIResponseChannel* channel, AAPIRequest* request,
                       const AAPIResponse& response, const std::string& body, const char* op);
