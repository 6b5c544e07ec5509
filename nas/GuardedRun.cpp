/*
 * Tries the Exception handler first, so that its details() are logged; other thrown types than
 * these two pass through.
 */
#include "nas/GuardedRun.h"

#include <exception>

#include "common/Dlog.h"
#include "common/Exception.h"

int guardedRun(const std::function<void()>& body) {
    try {
        body();
    } catch (const Exception& e) {
        DlogFunc(1, "%s", e.details().c_str());
        return 1;
    } catch (const std::exception& e) {
        DlogFunc(1, "%s", e.what());
        return 2;
    }
    return 0;
}
