#include "common/StringUtils.h"

#include <cstdio>
#include <vector>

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
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len <= 0) return std::string();
    if (max > 0 && len > max) len = max;
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<size_t>(len));
}
