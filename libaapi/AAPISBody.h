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

// The body of an answer as one new segment for the channel; null (logged
// with op) when it cannot be allocated.
uskb* answerSegment(const std::string& body, const char* op);
