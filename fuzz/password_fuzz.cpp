// Password texts from the configuration or a request, clear or obscured.
// The obscured form of a password reads back to the same clear text, and
// reading it back and obscuring again gives the same text.
#include <cstdint>
#include <string>

#include "common/Password.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Password given(text);
    if (!Password::isObscured(text))
        FUZZ_CHECK(given.getClear() == text, "clear text changed");

    const std::string obscured = given.getObscured();
    FUZZ_CHECK(Password::isObscured(obscured), obscured);
    Password back(obscured);
    FUZZ_CHECK(back.getClear() == given.getClear(), obscured);
    // Once read, a stored form is stable.
    const std::string again = back.getObscured();
    FUZZ_CHECK(Password(again).getObscured() == again, again);
    return 0;
}
