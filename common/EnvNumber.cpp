/*
 * Reads a number from an environment variable; a value out of range gives the fallback and is not
 * moved to the nearest bound.
 */
#include "common/EnvNumber.h"

#include <errno.h>
#include <stdlib.h>

long long envNumber(const char* name, long long fallback, long long low, long long high) {
    const char* text = getenv(name);
    if (text == nullptr || *text == 0) return fallback;
    char* end = nullptr;
    // strtoll reports overflow through errno but never resets it, so an older error would reject a
    // good number.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != 0 || value < low || value > high) return fallback;
    return value;
}
