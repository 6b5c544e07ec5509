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
        // Either form reads back as written, but for a doubled hour's local
        // reading without its offset, which is shown with it; the other form
        // gives the same instant.
        const bool gmt = text.compare(0, 5, "@GMT-") == 0;
        const std::string back = gmt ? at.gmStrVal() : at.strVal();
        FUZZ_CHECK(back == text || (!gmt && text.size() == 19 && back.size() == 25 &&
                                    back.compare(0, 19, text) == 0),
                   text + " -> " + back);
        tDateTime local(at.strVal());
        tDateTime universal(at.gmStrVal());
        FUZZ_CHECK(universal.isValid() && universal.longVal() == at.longVal(), text);
        // The local text, with its offset where the hour repeats, names
        // this very instant.
        FUZZ_CHECK(local.isValid() && local.longVal() == at.longVal(), text);
        FUZZ_CHECK(local.strVal() == at.strVal(), text);
    }
    return 0;
}
