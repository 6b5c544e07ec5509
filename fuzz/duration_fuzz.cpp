// Duration texts ("PnYnMnDTnHnMnS") and seconds. Out-of-range fields are
// normalised, so a text need not read back as written, but an accepted
// value's text reads back to the same value, and a duration of any number of
// seconds either has such a text or is refused.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/TimeDate.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// A valid value's text reads back to it, and prints the same again.
void checkValue(const tDuration& value, const std::string& origin) {
    if (!value.isValid()) return;
    const std::string text = value.strVal();
    tDuration back(text);
    FUZZ_CHECK(back.isValid() && back.longVal() == value.longVal(), origin + " -> " + text);
    FUZZ_CHECK(back.strVal() == text, origin + " -> " + text);
}

void checkSeconds(long seconds) {
    tDuration value(seconds);
    const bool fits = seconds >= INT32_MIN && seconds <= INT32_MAX;
    FUZZ_CHECK(value.isValid() == fits, std::to_string(seconds));
    if (!fits) FUZZ_CHECK(value.strVal().empty() && value.print().empty(), std::to_string(seconds));
    checkValue(value, std::to_string(seconds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkValue(tDuration(text), text);
    if (size >= 8) {
        int64_t seconds;
        memcpy(&seconds, data, sizeof seconds);
        checkSeconds(static_cast<long>(seconds));
        checkSeconds(static_cast<long>(static_cast<int32_t>(seconds)));
    }
    return 0;
}
