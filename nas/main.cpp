#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/Dlog.h"
#include "common/DlogBatching.h"
#include "common/MainThread.h"
#include "common/ShiftedClock.h"
#include "db/DB.h"
#include "libaapi/AAPISDbResponders.h"
#include "libagent/NameResolver.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "libmodules/TaskScheduler.h"
#include "nas/AAPISListener.h"
#include "nas/GuardedRun.h"
#include "nas/ManagementSession.h"
#include "nas/OpenSSLMT.h"
#include "nas/cli/CLIHandler.h"
#include "nas/cli/NASCLI.h"
#include "nas/device/LinuxSignals.h"
#include "nas/device/NAS.h"
#include "nas/device/Version.h"

int main(int argc, char** argv) {
    // SIGTERM stays blocked on every thread, the ones started from here
    // on inherit that: the loop reads it from a descriptor, so one sent
    // during start-up waits and ends the loop at its first turn.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    // The debug log is the daemon's standard output, written a buffer at a
    // time, also to a terminal; a line waits at most kLogWindowMs. A return
    // from main flushes what is left.
    const unsigned kLogWindowMs = 50;
    DlogBatching logBatching(kLogWindowMs);

    // Tests move the daemon's logic time through a file; before anything
    // reads the clock.
    static ShiftedClock shiftedClock;
    if (const char* shiftFile = getenv("ZYLOR_CLOCK_SHIFT_FILE")) {
        if (shiftedClock.map(shiftFile))
            Clock::install(&shiftedClock);
        else
            fprintf(stderr, "Can't map the clock shift file %s\n", shiftFile);
    }

    DlogFunc(4, "Starting Up Version %s", getVersionStr());
    recordMainThread();
    OPENSSLMT_init();
    // The watchdog's process id; anything but a positive number: none.
    int watchdog = argc > 1 ? atoi(argv[1]) : 0;

    int code = guardedRun([&] {
        // The schema comes first: everything else is configured through it.
        DB* db = DB::instance();
        ServiceDispatcher* loop = ServiceDispatcher::instance();
        NAMESVC_init(loop);

        // The event log, in memory; from now on debug lines become events too.
        db->setGenericLogger(Logger::instance(LOG_SOURCE_LOCAL));

        // The scheduler ticks every second of uptime from the start.
        loop->registerIdleHandler(TaskScheduler::instance());
        rs_init_uptime();

        InitLinuxSigHandlers(watchdog, loop);

        // The local management API: the database responders, then the socket.
        registerAAPISDbFactories();
        initAAPISListener([db] { return newManagementSession(db); });

        // The command line and its commands; over TCP only with ZYLOR_DEBUG.
        CLIHandler* cli = CLIHandler::instance(8000);
        initNASCLI(cli);

        // The modules register their listeners; only then is the stored
        // configuration loaded, and applied to all of them at once.
        NAS* nas = NAS::instance();
        nas->initModules();
        DlogFunc(3, "Configuration loaded");
        startNASCLI(nas, cli);
        LogDeviceStartedUp("");

        loop->Run();

        DlogFunc(4, "Exiting");
        LinuxSigStartExiting();
        NAS::destroy();
    });

    // Also after a failed start: the module container is then left alone.
    termAAPISListener();
    NAMESVC_term();
    TermLinuxSigHandlers();
    OPENSSLMT_term();
    Clock::install(nullptr);
    return code;
}
