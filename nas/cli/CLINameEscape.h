#pragma once

#include <string>

// Cloud names as the command line shows them and reads them back. A name
// may hold bytes that a line can't carry: a control character would end or
// garble the line it is shown on, and can't be typed. Such a byte (below
// 0x20, and 0x7F) is shown as \xHH, two lowercase hex digits, and a
// backslash as \\, so that a shown name reads back unchanged; every other
// byte (UTF-8 and any byte from 0x80 up) is shown as it is. The command
// line's tokenizer leaves backslashes alone, so the shown form passes it
// as typed (within quotes where the name holds a blank).
class CLINameEscape {
public:
    CLINameEscape() = delete;

    // name as the command line shows it.
    static std::string escape(const std::string& name);
    // The name a typed word stands for: \\ is one backslash and \xHH (hex
    // digits of either case) that byte; any other backslash stands for
    // itself, as do \x00 (no name holds it) and a \x without two hex digits,
    // so that a name typed as it was before these escapes still names it
    // unless it holds \\ or \xHH.
    static std::string unescape(const std::string& word);
};
