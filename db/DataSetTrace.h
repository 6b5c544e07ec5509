#pragma once

#include "common/Dlog.h"

// Whether the database's trace category of the debug log is switched on.
inline bool dbTraceOn() {
    return (gDLevel.load() & 0x1000u) != 0;
}
