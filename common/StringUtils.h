#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// Conversions between numbers, booleans, versions and text, tokenizing,
// validators and encodings. Never throws: parsers and validators answer with
// a boolean and leave their output alone on failure. Stateless, so safe from
// any thread.
class StringUtils {
public:
    StringUtils() = delete;

    // Numbers and booleans.
    static std::string i2s(int value);
    static bool s2i(const std::string& text, int& value);
    static std::string hex2s(int value);
    static bool s2hex(const std::string& text, int& value);
    static std::string i642s(long long value);
    // strtoll with base 0; on overflow the clamped value is stored and false
    // returned.
    static bool s2i64(const std::string& text, long long& value);
    static std::string d2s(double value);
    static bool s2d(const std::string& text, double& value);
    static std::string b2s(bool value);
    static bool s2b(const std::string& text, bool& value);

    // Firmware versions a.b.c.d packed into 8-bit fields, a highest.
    static std::string ver2s(unsigned version);
    // Sets version to 0 first; false leaves it 0.
    static bool s2ver(const std::string& text, unsigned& version);
    // True when text is a version newer than version.
    static bool isVerBefore(unsigned version, const std::string& text);

    // Appends the non-empty runs of characters not in delimiters.
    static void tokenize(const std::string& text, std::vector<std::string>& tokens,
                         const std::string& delimiters);
    // The non-empty elements of a slash-separated path.
    static std::vector<std::string> splitPath(const std::string& path);
    // Clears tokens, then splits like tokenize; a backslash makes the next
    // character part of the token.
    static void tokenizeEscaped(const std::string& text, std::vector<std::string>& tokens,
                                const std::string& delimiters);
    template <typename It>
    static std::string untokenize(It first, It last, const std::string& separator) {
        std::string out;
        for (It it = first; it != last; ++it) {
            if (it != first) out += separator;
            out += *it;
        }
        return out;
    }
    static void changeLastElem(std::string& text, char separator, const std::string& element);
    static bool removeLastElem(std::string& text, char separator);
    static bool removeLastElem(std::string& text, char separator, std::string& last);
    static bool startsWith(const std::string& text, const std::string& prefix);
    static bool endsWith(const std::string& text, const std::string& suffix);
    static std::string concatPath(const char* dir, const std::string& name);

    // Validators.
    static bool isValidLabel(const std::string& text, unsigned maxLength);
    static bool isValidHost(const std::string& text);
    static bool isValidEmailName(const std::string& text);
    static bool isValidEmail(const std::string& text);
    static bool isValidResourceType(const std::string& text);
    static bool isValidNumber(const std::string& text);
    static bool isValidHostPort(const std::string& text);
    static bool isValidURL(const std::string& text);
    static bool isValidQueryElement(const std::string& text);
    static bool isPrintable(const std::string& text);
    static bool isValidObjName(const std::string& text);
    static bool isValidRAIDName(const std::string& text);
    // Replaces every character isValidObjName refuses by '_'.
    static std::string canonizeObjName(const std::string& text);

    // Encodings.
    static std::string base64Encode(const char* data, unsigned length);
    // Stops at the first '=' or character outside the alphabet.
    static std::string base64Decode(const std::string& text);
    static std::string hexEncode(const char* data, unsigned length);

    // A null-terminated argument vector of heap copies for execve; 0 on
    // success, 1 (argv null) when memory ran out. Free it with freeArgv.
    static int toArgv(char*** argv, std::vector<std::string>& args);
    static void freeArgv(char** argv);

    // printf-style into at most max characters (0: no limit).
    static std::string formatString(int max, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::string vformatString(int max, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));

    // "%.2f" in bytes, KB, MB, GB or TB, base 1000.
    static std::string bytes2s(unsigned long long bytes);
    static std::string replaceChar(const std::string& text, char from, char to);
    static std::string toLower(const std::string& text);
    static std::string toUpper(const std::string& text);
    static std::string capitalize(const std::string& text);
    // Without leading and trailing white space; ends at the first NUL.
    static std::string trimSpaces(std::string text);
};

// Event parameter text: "key:value" items joined by one blank, in a key
// order known to writer and reader; empty values are left out.
void addToString(std::string& text, const char* key, const std::string& value, bool& first);
// Reads the item of (*keys)[index] at cursor, cutting the text in place (work
// on a copy). Returns the value, or null when the cursor does not start with
// that key; next is the index of the next key to try.
char* getFromString(char*& cursor, std::vector<std::string>* keys, int index, int& next);

std::string toString(int value);
std::string toString(long long value);
std::string toString(bool value);
std::string toString(const std::string& value);
// Without it a literal would pick the bool overload.
std::string toString(const char* value);
