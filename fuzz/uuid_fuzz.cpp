// UUID texts, in the 36-character form or base64 with '_' for '/'. A UUID's
// text and base64 forms read back to the same 16 bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/uuidString.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void checkForms(const uuidString& id) {
    const std::string text = id.stringVal();
    FUZZ_CHECK(text.size() == 36 && uuidString::isUUID(text.c_str()), text);
    FUZZ_CHECK(memcmp(uuidString(text.c_str()).val(), id.val(), 16) == 0, text);
    std::string base64 = id.base64();
    FUZZ_CHECK(base64.size() == 24, base64);
    FUZZ_CHECK(memcmp(uuidString(base64.c_str()).val(), id.val(), 16) == 0, base64);
    for (char& c : base64)
        if (c == '/') c = '_';
    FUZZ_CHECK(memcmp(uuidString(base64.c_str()).val(), id.val(), 16) == 0, base64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A C string, as every caller has it.
    const char* c = text.c_str();
    uuidString parsed(c);
    checkForms(parsed);
    unsigned char raw[16];
    if (uuidString::isUUID(c)) {
        FUZZ_CHECK(uuidString::fromString(c, raw), text);
        FUZZ_CHECK(memcmp(raw, parsed.val(), 16) == 0, text);
    }
    if (size >= 16) {
        uuidString bytes;
        memcpy(bytes.val(), data, 16);
        checkForms(bytes);
    }
    return 0;
}
