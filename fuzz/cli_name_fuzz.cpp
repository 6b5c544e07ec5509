// Cloud names typed on the command line with their escapes, and any name
// as a listing shows it: a shown name reads back as it was and holds no
// control character; a typed word never grows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nas/cli/CLINameEscape.h"

namespace {

void check(const std::string& name) {
    // No name holds NUL: \x00 is not read as one.
    if (name.find('\0') != std::string::npos) return;
    const std::string shown = CLINameEscape::escape(name);
    for (char c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    if (CLINameEscape::unescape(shown) != name) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string word(reinterpret_cast<const char*>(data), size);
    const std::string name = CLINameEscape::unescape(word);
    if (name.size() > word.size()) abort();
    check(name);
    check(word);
    return 0;
}
