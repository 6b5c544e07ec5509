#include "libaapi/AAPISBody.h"

#include <cstring>
#include <memory>

#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIWire.h"

void AAPISBody::add(uskb* segment) {
    std::unique_ptr<uskb> owned(segment);
    if (mTooLong || !owned) return;
    size_t n = static_cast<size_t>(owned->len());
    if (mBody.size() + n > mMax) {
        mTooLong = true;
        return;
    }
    mBody.append(reinterpret_cast<const char*>(owned->data()), n);
}

uskb* answerSegment(const std::string& body, const char* op) {
    uskb* segment = body.size() <= 0x7fffffffu
                        ? alloc_uskb(static_cast<int>(body.size()), aapiwire::kHeadroom)
                        : nullptr;
    if (!segment) {
        DlogFunc(1, "%s: out of memory", op);
        return nullptr;
    }
    memcpy(segment->data(), body.data(), body.size());
    segment->put(static_cast<int>(body.size()));
    return segment;
}
