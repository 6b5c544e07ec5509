/*
 * Turns names into a form fit for one line and back. Both directions are a single pass from left
 * to right, so a backslash produced by one escape is never read as the start of another.
 */
#include "nas/cli/CLINameEscape.h"

#include <cstdio>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string CLINameEscape::escape(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Holds the backslash, the x, two digits and the closing 0.
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string CLINameEscape::unescape(const std::string& word) {
    std::string name;
    name.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '\\' || i + 1 == word.size()) {
            name += word[i];
        } else if (word[i + 1] == '\\') {
            name += '\\';
            ++i;
        } else if (word[i + 1] == 'x' && i + 3 < word.size() && hexValue(word[i + 2]) >= 0 &&
                   hexValue(word[i + 3]) >= 0 &&
                   (hexValue(word[i + 2]) | hexValue(word[i + 3])) != 0) {
            // Both digits are known to be valid here and not both 0. For \x4A this is 4 * 16 + 10
            // = 74, the letter J.
            name += static_cast<char>(hexValue(word[i + 2]) * 16 + hexValue(word[i + 3]));
            i += 3;
        } else {
            name += word[i];
        }
    }
    return name;
}
