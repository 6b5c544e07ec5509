/*
 * Converts values to and from text, splits and validates text, and encodes bytes. The int and
 * double parsers share extract, while the 64-bit and version parsers do their own scanning. Larger
 * validators are built from smaller ones: the URL check isolates the authority and passes it to
 * the host and port check, which passes the host on to be checked label by label. addToString and
 * getFromString are the two ends of one text format and must be given the same key order.
 */
#include "common/StringUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <new>
#include <sstream>

namespace {

// The position of a character is its 6-bit value; base64Value is the inverse and must stay in
// step.
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Callers pass a count without the terminator, so a NUL inside text does not match.
bool containsAnyOf(const std::string& text, const char* chars, size_t count) {
    return text.find_first_of(chars, 0, count) != std::string::npos;
}

// Characters that object names may not hold.
const char kObjNameForbidden[] = ";\":<>|*#?/\\%";
// Compared with the object name list, this adds tilde, single quote, backquote, ampersand and
// parentheses, and lacks the percent sign.
const char kRAIDNameForbidden[] = "~'`&;\":<>|*#?/\\()";

// The -1 for anything else, '=' included, is what ends base64Decode.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Stream extraction into T from a classic-locale stream; value untouched on
// failure.
template <typename T>
bool extract(const std::string& text, T& value, std::ios_base& (*base)(std::ios_base&)) {
    std::istringstream in(text);
    // A new stream starts with the global locale, which could bring its own decimal point and
    // digit grouping.
    in.imbue(std::locale::classic());
    // A failed extraction may still store 0 or a limit, so it goes into a local and not into
    // value.
    T parsed{};
    in >> base >> parsed;
    // Fails when there is no number or it does not fit T. Text after the number is not looked at:
    // s2i takes "12ab" as 12.
    if (in.fail()) return false;
    value = parsed;
    return true;
}

template <typename F>
std::string mapChars(const std::string& text, F f) {
    std::string out(text);
    // The character functions are undefined for negative values, hence the step through unsigned
    // char.
    for (char& c : out) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string StringUtils::i2s(int value) { return std::to_string(value); }

bool StringUtils::s2i(const std::string& text, int& value) { return extract(text, value, std::dec); }

std::string StringUtils::hex2s(int value) {
    char buf[16];
    // A negative value prints as its unsigned bit pattern: -1 gives ffffffff with a 32-bit int.
    snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(value));
    return buf;
}

bool StringUtils::s2hex(const std::string& text, int& value) {
    return extract(text, value, std::hex);
}

std::string StringUtils::i642s(long long value) { return std::to_string(value); }

bool StringUtils::s2i64(const std::string& text, long long& value) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so a leftover ERANGE would look like an overflow here.
    errno = 0;
    // With base 0 the prefix decides: "0x10" gives 16 and "010" gives 8, whereas s2i reads "010"
    // as 10.
    long long parsed = strtoll(begin, &end, 0);
    if (errno == ERANGE) {
        value = parsed;
        return false;
    }
    if (end == begin) return false;
    // Runs to the length of text and not to its first NUL: trailing white space passes, an
    // embedded NUL is refused.
    for (const char* p = end; p != begin + text.size(); ++p) {
        if (!isspace(static_cast<unsigned char>(*p))) return false;
    }
    value = parsed;
    return true;
}

std::string StringUtils::d2s(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The default precision is six significant digits, so 1234567 comes out as 1.23457e+06.
    out << value;
    return out.str();
}

bool StringUtils::s2d(const std::string& text, double& value) {
    return extract(text, value, std::dec);
}

std::string StringUtils::b2s(bool value) { return value ? "true" : "false"; }

bool StringUtils::s2b(const std::string& text, bool& value) {
    // strcasecmp stops at a NUL; the size test refuses text that goes on after one.
    if (strcasecmp(text.c_str(), "true") == 0 && text.size() == 4) {
        value = true;
        return true;
    }
    if (strcasecmp(text.c_str(), "false") == 0 && text.size() == 5) {
        value = false;
        return true;
    }
    return false;
}

std::string StringUtils::ver2s(unsigned version) {
    char buf[20];
    // The highest byte is printed first: 0x01020304 gives 1.2.3.4.
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
             (version >> 8) & 0xFF, version & 0xFF);
    return buf;
}

bool StringUtils::s2ver(const std::string& text, unsigned& version) {
    version = 0;
    // Reads "%d.%d.%d.%d" as scanf would, without its undefined overflow.
    const char* p = text.c_str();
    // Collected apart from version, so that a bad later field leaves the 0 stored above.
    unsigned packed = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            // White space may follow a dot but not precede it.
            if (*p != '.') return false;
            ++p;
        }
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = (*p++ == '-');
        if (!isAsciiDigit(*p)) return false;
        // Unsigned arithmetic wraps where a signed type would overflow with undefined results.
        unsigned long long n = 0;
        for (; isAsciiDigit(*p); ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
        if (negative) n = 0 - n;
        // Keeps the low 8 bits of each field, so 256 becomes 0 and -1 becomes 255. Field 0 is
        // shifted by 24 and field 3 by 0.
        packed |= static_cast<unsigned>(n & 0xFF) << (8 * (3 - field));
    }
    version = packed;
    return true;
}

bool StringUtils::isVerBefore(unsigned version, const std::string& text) {
    unsigned other = 0;
    // False therefore means either not newer or not a version.
    if (!s2ver(text, other)) return false;
    return version < other;
}

void StringUtils::tokenize(const std::string& text, std::vector<std::string>& tokens,
                           const std::string& delimiters) {
    // Skipping whole runs of delimiters is what prevents empty tokens: "//a/b/" split at slashes
    // gives a and b, and "//" gives nothing. Tokens already in the vector stay.
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(delimiters, pos);
        tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = text.find_first_not_of(delimiters, end);
    }
}

std::vector<std::string> StringUtils::splitPath(const std::string& path) {
    std::vector<std::string> elements;
    tokenize(path, elements, "/");
    return elements;
}

void StringUtils::tokenizeEscaped(const std::string& text, std::vector<std::string>& tokens,
                                  const std::string& delimiters) {
    tokens.clear();
    std::string current;
    bool escaped = false;  // an escaped character makes even an empty-looking token real
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // A backslash at the very end has nothing to escape and is dropped.
            if (i + 1 < text.size()) {
                // Advancing i here keeps the escaped character from being tested as a delimiter or
                // backslash: a\,b,c split at commas gives "a,b" and "c".
                current += text[++i];
                escaped = true;
            }
        } else if (delimiters.find(c) != std::string::npos) {
            if (!current.empty() || escaped) tokens.push_back(current);
            current.clear();
            escaped = false;
        } else {
            current += c;
        }
    }
    if (!current.empty() || escaped) tokens.push_back(current);
}

void StringUtils::changeLastElem(std::string& text, char separator, const std::string& element) {
    size_t pos = text.rfind(separator);
    // Text without the separator, or ending in it, stays as it is. Otherwise "a/b/c" with element
    // x becomes "a/b/x".
    if (pos == std::string::npos || pos + 1 == text.size()) return;
    text.replace(pos + 1, std::string::npos, element);
}

bool StringUtils::removeLastElem(std::string& text, char separator) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos || pos + 1 == text.size()) return false;
    // The separator goes with the element, so "a/b" becomes "a".
    text.erase(pos);
    return true;
}

// Unlike the two-argument form, this one changes text even when it returns false: without a
// separator the whole text moves to last, and a trailing separator is cut off with last left
// empty.
bool StringUtils::removeLastElem(std::string& text, char separator, std::string& last) {
    size_t pos = text.rfind(separator);
    if (pos == std::string::npos) {
        last.swap(text);
        // The swap put the old content of last into text.
        text.clear();
        return false;
    }
    if (pos + 1 == text.size()) {
        text.erase(pos);
        last.clear();
        return false;
    }
    last = text.substr(pos + 1);
    text.erase(pos);
    return true;
}

bool StringUtils::startsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtils::endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: the offset below would wrap for a longer suffix, and compare
    // would throw.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string StringUtils::concatPath(const char* dir, const std::string& name) {
    // Without a directory the name stays relative; no slash is put in front.
    if (!dir || !*dir) return name;
    std::string out(dir);
    if (out.back() != '/') out += '/';
    return out + name;
}

bool StringUtils::isValidLabel(const std::string& text, unsigned maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    // front() and back() need the non-empty text ensured above.
    if (text.front() == '-' || text.back() == '-') return false;
    for (char c : text) {
        if (!isAsciiAlnum(c) && c != '-') return false;
    }
    return true;
}

bool StringUtils::isValidHost(const std::string& text) {
    if (text.empty() || text.size() > 255) return false;
    // tokenize drops empty elements, so an empty label between two dots has to be caught before
    // the split.
    if (text.find("..") != std::string::npos) return false;
    std::vector<std::string> labels;
    tokenize(text, labels, ".");
    for (const std::string& label : labels) {
        if (!isValidLabel(label, 63)) return false;
    }
    return true;
}

bool StringUtils::isValidEmailName(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    if (text.find("..") != std::string::npos) return false;
    for (char c : text) {
        if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

bool StringUtils::isValidEmail(const std::string& text) {
    std::vector<std::string> parts;
    tokenize(text, parts, "@");
    // The count is tested first, since parts may hold fewer than two elements.
    return parts.size() == 2 && isValidEmailName(parts[0]) && isValidHost(parts[1]);
}

bool StringUtils::isValidResourceType(const std::string& text) {
    std::string upper = toUpper(text);
    return upper == "HTTP" || upper == "HTTPS";
}

bool StringUtils::isValidNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

bool StringUtils::isValidHostPort(const std::string& text) {
    // Splits at the first colon; a second one lands in the port and fails the digit check.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return isValidHost(text);
    if (colon == 0 || colon + 1 == text.size()) return false;
    return isValidHost(text.substr(0, colon)) && isValidNumber(text.substr(colon + 1));
}

bool StringUtils::isValidURL(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!isValidResourceType(text.substr(0, colon))) return false;
    std::string rest = text.substr(colon + 1);
    // Needs the two slashes and at least one character of authority.
    if (rest.size() < 3 || rest.compare(0, 2, "//") != 0) return false;
    // Searches past the two leading slashes: a rest of "//host:80/x" gives the authority
    // "host:80". What follows the authority is not checked.
    size_t slash = rest.find('/', 2);
    std::string authority =
        rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    return !authority.empty() && isValidHostPort(authority);
}

bool StringUtils::isValidQueryElement(const std::string& text) {
    return !containsAnyOf(text, "%[]_ ", 5);
}

bool StringUtils::isPrintable(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        // Bytes from 0x80 up are refused either way: negative where char is signed, above 0x7E
        // where it is not.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool StringUtils::isValidObjName(const std::string& text) {
    // Empty text passes here, unlike in isValidRAIDName.
    return !containsAnyOf(text, kObjNameForbidden, sizeof(kObjNameForbidden) - 1);
}

bool StringUtils::isValidRAIDName(const std::string& text) {
    if (text.empty() || isAsciiDigit(text[0])) return false;
    return !containsAnyOf(text, kRAIDNameForbidden, sizeof(kRAIDNameForbidden) - 1);
}

std::string StringUtils::canonizeObjName(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        // The length leaves out the terminator, so a NUL in the name is kept, in agreement with
        // isValidObjName.
        if (memchr(kObjNameForbidden, c, sizeof(kObjNameForbidden) - 1)) c = '_';
    }
    return out;
}

std::string StringUtils::base64Encode(const char* data, unsigned length) {
    std::string out;
    if (!data) return out;
    // Rounds up to whole groups of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, which is "TWFu".
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64Alphabet[(v >> 18) & 0x3F];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += kBase64Alphabet[(v >> 6) & 0x3F];
        out += kBase64Alphabet[v & 0x3F];
    }
    unsigned rest = length - i;
    if (rest > 0) {
        // One or two left-over bytes sit at the top of the 24 bits, with zero bits below. A single
        // "M" gives indexes 19 and 16 and two pads: "TQ==".
        unsigned v = in[i] << 16;
        if (rest == 2) v |= in[i + 1] << 8;
        out += kBase64Alphabet[(v >> 18) & 0x3F];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string StringUtils::base64Decode(const std::string& text) {
    std::string out;
    unsigned group = 0;
    int count = 0;
    for (char c : text) {
        int v = base64Value(c);
        if (v < 0) break;
        group = (group << 6) | static_cast<unsigned>(v);
        if (++count == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // Two left-over characters hold 12 bits, of which the low 4 are padding: "TQ" is 1232, and
    // 1232 >> 4 is 77, "M". Three hold 18 bits with 2 of padding. A single one is too short for a
    // byte and is dropped.
    if (count == 2) {
        out += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}

std::string StringUtils::hexEncode(const char* data, unsigned length) {
    std::string out;
    if (!data) return out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (unsigned i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        // The high half comes first: 0x2F gives "2f".
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
    return out;
}

int StringUtils::toArgv(char*** argv, std::vector<std::string>& args) {
    if (!argv) return 1;
    // Plain arrays because execve takes them; freeArgv is their owner.
    char** array = new (std::nothrow) char*[args.size() + 1];
    if (!array) {
        *argv = nullptr;
        return 1;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        array[i] = new (std::nothrow) char[args[i].size() + 1];
        if (!array[i]) {
            // The slots after this one are uninitialised; the null here makes freeArgv stop after
            // the copies already made.
            array[i] = nullptr;
            freeArgv(array);
            *argv = nullptr;
            return 1;
        }
        memcpy(array[i], args[i].c_str(), args[i].size() + 1);
    }
    // Both execve and freeArgv find the end of the array by this null.
    array[args.size()] = nullptr;
    *argv = array;
    return 0;
}

void StringUtils::freeArgv(char** argv) {
    if (!argv) return;
    // Relies on the closing null and on strings allocated with new[], as toArgv makes them.
    for (char** p = argv; *p; ++p) delete[] * p;
    delete[] argv;
}

std::string StringUtils::formatString(int max, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformatString(max, format, args);
    va_end(args);
    return out;
}

std::string StringUtils::vformatString(int max, const char* format, va_list args) {
    if (!format) return std::string();
    va_list measure;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the second pass.
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // Negative is a formatting error, 0 an empty result; both give empty text.
    if (len <= 0) return std::string();
    if (max > 0 && len > max) len = max;
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    // The buffer size does the cutting: with max 3, "abcdef" gets 4 bytes and becomes "abc" plus
    // the terminator.
    vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<size_t>(len));
}

std::string StringUtils::bytes2s(unsigned long long bytes) {
    static const char* const kUnits[] = {" bytes", "KB", "MB", "GB", "TB"};
    unsigned unit = 0;
    double divisor = 1;
    double value = static_cast<double>(bytes);
    while (value >= 1000 && unit < 4) {
        ++unit;
        divisor *= 1000;
        // Divides the original count each time, so rounding does not build up: 1500 gives 1.50KB.
        // Beyond TB the unit stays and the number grows.
        value = static_cast<double>(bytes) / divisor;
    }
    return formatString(0, "%.2f%s", value, kUnits[unit]);
}

std::string StringUtils::replaceChar(const std::string& text, char from, char to) {
    std::string out(text);
    for (char& c : out) {
        if (c == from) c = to;
    }
    return out;
}

std::string StringUtils::toLower(const std::string& text) {
    return mapChars(text, [](unsigned char c) { return tolower(c); });
}

std::string StringUtils::toUpper(const std::string& text) {
    return mapChars(text, [](unsigned char c) { return toupper(c); });
}

std::string StringUtils::capitalize(const std::string& text) {
    std::string out(text);
    if (!out.empty()) out[0] = static_cast<char>(toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string StringUtils::trimSpaces(std::string text) {
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.erase(nul);
    auto isSpace = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) ++begin;
    // The bound at begin makes text of white space alone come out empty.
    size_t end = text.size();
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

void addToString(std::string& text, const char* key, const std::string& value, bool& first) {
    // Returning before first is touched keeps blanks strictly between written items: a=1, b empty,
    // c=3 gives "a:1 c:3".
    if (value.empty()) return;
    if (first)
        first = false;
    else
        text += ' ';
    if (key) text += key;
    text += ':';
    text += value;
}

char* getFromString(char*& cursor, std::vector<std::string>* keys, int index, int& next) {
    int count = keys ? static_cast<int>(keys->size()) : 0;
    // Nothing left to read, or no such key: next becomes the key count, which tells the caller to
    // stop.
    if (!cursor || !*cursor || index < 0 || index >= count) {
        next = count;
        return nullptr;
    }
    next = index + 1;
    const std::string& key = (*keys)[index];
    // On a mismatch the cursor stays and next is the following key, so a caller can step over
    // items left out as empty. The strncmp match ensures that the index of the colon lies within
    // the text.
    if (strncmp(cursor, key.c_str(), key.size()) != 0 || cursor[key.size()] != ':') return nullptr;
    char* value = cursor + key.size() + 1;
    // The key order decides which later item ends the value, not the position.
    for (int j = index + 1; j < count; ++j) {
        // The blank and colon let a value contain blanks, but a value holding this very sequence
        // would be cut there.
        std::string marker = " " + (*keys)[j] + ":";
        char* hit = strstr(value, marker.c_str());
        if (hit) {
            // For keys a, b, c and "a:1 c:3", index 0 finds no " b:" but then " c:", so it returns
            // "1" with next 2 and the cursor at "c:3".
            next = j;
            *hit = '\0';
            cursor = hit + 1;
            return value;
        }
    }
    // No later key follows, so the value runs to the end. The cursor does not move; next alone
    // signals the end.
    next = count;
    return value;
}

std::string toString(int value) { return StringUtils::i2s(value); }
std::string toString(long long value) { return StringUtils::i642s(value); }
std::string toString(bool value) { return StringUtils::b2s(value); }
std::string toString(const std::string& value) { return value; }
// A null pointer gives empty text, since building a std::string from null is undefined.
std::string toString(const char* value) { return value ? std::string(value) : std::string(); }
