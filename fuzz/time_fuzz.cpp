// Date, time of day and date-and-time texts from the configuration and
// requests. A text is accepted only when it reads back as written, so an
// accepted value's text gives the same value again.
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "common/Dlog.h"
#include "common/TimeDate.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

template <typename T>
void check(const std::string& text) {
    T value(text);
    if (!value.isValid()) return;
    FUZZ_CHECK(value.strVal() == text, text + " -> " + value.strVal());
    T again(value.strVal());
    FUZZ_CHECK(again.isValid() && again.longVal() == value.longVal(), text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietInSummerTimeZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check<tDate>(text);
    check<tTime>(text);
    tDateTime at(text);
    if (at.isValid()) {
        // Either form reads back as written; the other gives the same instant.
        const bool gmt = text.compare(0, 5, "@GMT-") == 0;
        FUZZ_CHECK((gmt ? at.gmStrVal() : at.strVal()) == text, text);
        tDateTime local(at.strVal());
        tDateTime universal(at.gmStrVal());
        FUZZ_CHECK(universal.isValid() && universal.longVal() == at.longVal(), text);
        // A doubled hour's local text names two instants; it reads as one.
        FUZZ_CHECK(local.isValid(), text);
        FUZZ_CHECK(local.strVal() == at.strVal(), text);
    }
    return 0;
}
