#pragma once

#include <cstdarg>
#include <string>

// Conversions between numbers, booleans, versions and text. Never throws:
// parsers answer with a boolean and leave their output alone on failure.
class StringUtils {
public:
    // printf-style into at most max characters (0: no limit).
    static std::string formatString(int max, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::string vformatString(int max, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
};
