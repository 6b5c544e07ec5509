#include "common/SystemError.h"

#include <cstring>

std::string systemErrorText(int error) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    return ::strerror_r(error, buf, sizeof buf);
}

std::string errnoText(int error) { return systemErrorText(error) + " (errno " + std::to_string(error) + ")"; }
