/*
 * Turns the exception being handled into one log line, with the text chosen by its type.
 */
#include "common/CallbackGuard.h"

#include "common/Dlog.h"
#include "common/Exception.h"

void callback_guard_detail::logCurrent(const char* cls, const char* op) noexcept {
    cls = cls ? cls : "?";
    op = op ? op : "?";
    try {
        // Rethrows the current exception to sort it by type; with none in flight this would end
        // the process.
        throw;
    } catch (const Exception& e) {
        DlogFunc(1, "%s - %s exception %s", cls, op, e.details().c_str());
    } catch (const std::exception& e) {
        DlogFunc(1, "%s - %s exception %s", cls, op, e.what());
    } catch (...) {
        DlogFunc(1, "%s - %s exception of unknown type", cls, op);
    }
}
