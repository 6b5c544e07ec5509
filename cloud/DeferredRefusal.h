#pragma once

#include <exception>
#include <functional>

#include "cloud/PermanentBackupFailureEx.h"
#include "common/Exception.h"

// Runs the steps of a backup whose refusal by the portal must not keep the
// steps after them from running (a refused deletion still lets the changed
// files go): the first refusal is kept and thrown by rethrow() once those
// have run. A lost link or any other failure leaves at once.
class DeferredRefusal {
public:
    // step's status, or 0 when the portal refused it.
    int run(const std::function<int()>& step) {
        try {
            return step();
        } catch (const MsgException&) {
            keep();
        } catch (const PermanentBackupFailureEx&) {
            keep();
        }
        return 0;
    }
    // Throws the refusal kept, as it was thrown; nothing when none.
    void rethrow() const {
        if (mRefusal) std::rethrow_exception(mRefusal);
    }

private:
    void keep() {
        if (!mRefusal) mRefusal = std::current_exception();
    }

    std::exception_ptr mRefusal;
};
