#pragma once

#include "common/Dlog.h"

// The management API's trace lines: written at level 4 only while the debug
// level has the category bit "aapi".
constexpr uint32_t kAapiTrace = 0x20;

#define AAPI_TRACE(...)                                      \
    do {                                                     \
        if (gDLevel & kAapiTrace) DlogFunc(4, __VA_ARGS__);  \
    } while (0)
