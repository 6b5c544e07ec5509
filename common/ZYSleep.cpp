/*
 * Sleeps via Clock; negative times return before the unsigned cast.
 */
#include "common/ZYSleep.h"

#include "common/Clock.h"
#include "common/Dlog.h"

int ZYSleep(int ms) {
    if (!RS_ASSERT(ms >= 0)) return 0;
    Clock::get().sleepMs(static_cast<unsigned>(ms));
    return 0;
}
