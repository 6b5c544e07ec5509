#include <csignal>

#include "common/Dlog.h"

int main(int, char**) {
    DlogFunc(3, "Starting Up Version %s", ZYLOR_VERSION);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);

    DlogFunc(3, "Exiting");
    return 0;
}
