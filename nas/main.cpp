#include <csignal>
#include <cstring>

#include "common/Dlog.h"
#include "libagent/ServiceHandler.h"
#include "nas/GuardedRun.h"
#include "nas/OpenSSLMT.h"

namespace {

// A signal handler may only set flags: this one clears the loop's running flag.
void onSigterm(int) { ServiceDispatcher::instance()->Shutdown(); }

}  // namespace

int main(int, char**) {
    // SIGTERM waits until its handler is in place, so one sent during
    // start-up ends the loop at once instead of killing the process.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    DlogFunc(4, "Starting Up Version %s", ZYLOR_VERSION);
    OPENSSLMT_init();

    return guardedRun([&term] {
        ServiceDispatcher* loop = ServiceDispatcher::instance();
        rs_init_uptime();

        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSigterm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);

        loop->Run();

        DlogFunc(4, "Exiting");
        OPENSSLMT_term();
    });
}
