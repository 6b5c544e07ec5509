#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MainThread.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/FileConfigStore.h"
#include "libaapi/AAPISDbResponders.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "libmodules/TaskScheduler.h"
#include "libmodules/TimeObserver.h"
#include "nas/AAPISListener.h"
#include "nas/GuardedRun.h"
#include "nas/ManagementSession.h"
#include "nas/OpenSSLMT.h"
#include "nas/cli/CLIHandler.h"
#include "nas/cli/NASCLI.h"
#include "nas/portal/ManagementModule.h"

namespace {

// A signal handler may only set flags: this one clears the loop's running flag.
void onSigterm(int) { ServiceDispatcher::instance()->Shutdown(); }

// The firmware version in the four-field form the configuration file records.
unsigned firmwareVersion() {
    std::string text = ZYLOR_VERSION;
    while (std::count(text.begin(), text.end(), '.') < 3) text += ".0";
    unsigned version = 0;
    StringUtils::s2ver(text, version);
    return version;
}

// Closes the local API listener however start-up or the loop ends.
struct ApiListenerScope {
    ~ApiListenerScope() { termAAPISListener(); }
};

// A directory the daemon cannot do without.
std::string requiredDir(const char* variable) {
    const char* dir = getenv(variable);
    if (!dir || !*dir) throw Exception(std::string(variable) + " is not set");
    return dir;
}

}  // namespace

int main(int, char**) {
    // SIGTERM waits until its handler is in place, so one sent during
    // start-up ends the loop at once instead of killing the process.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    // The debug log is the daemon's standard output: one line at a time, also
    // when it goes to a file or a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    DlogFunc(4, "Starting Up Version %s", ZYLOR_VERSION);
    recordMainThread();
    OPENSSLMT_init();

    return guardedRun([&term] {
        // The schema comes first: everything else is configured through it.
        DB* db = DB::instance();

        ServiceDispatcher* loop = ServiceDispatcher::instance();
        rs_init_uptime();

        // The event log, in memory; from now on debug lines become events too.
        db->setGenericLogger(Logger::instance(LOG_SOURCE_LOCAL));

        // The scheduler ticks every second from the start.
        loop->registerIdleHandler(TaskScheduler::instance());

        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSigterm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);

        // The local management API: the database responders, then the socket.
        ApiListenerScope apiListener;
        registerAAPISDbFactories();
        initAAPISListener([db] { return newManagementSession(db); });

        // The command line and its commands; over TCP only with ZYLOR_DEBUG.
        CLIHandler* cli = CLIHandler::instance(8000);
        initNASCLI(cli);

        // What the module container will create, in its order: the
        // background-task registry, then the clock-change observer.
        BgTaskMgr::instance();
        TimeObserver timeObserver(loop, nullptr);

        // ---- The management module (the module container's to own) ----
        // Made before the configuration is loaded, so that it sees the portal
        // settings; deleted first at shutdown. The device parameters (MAC
        // address, model) are the container's to read and pass.
        DummyIPHelper ipHelper(loop);
        std::unique_ptr<NASSession> managementSession(newManagementSession(db));
        std::unique_ptr<ManagementModule> management(new ManagementModule(
            db, &ipHelper, managementSession.get(), "00:00:00:00:00:00", "zylor"));
        // ---- end of the management module ----

        // The stored configuration, or the schema defaults on a first start;
        // every commit writes it back.
        FileConfigStore store(requiredDir("ZYLOR_DBDIR"), requiredDir("ZYLOR_PIDDIR"));
        db->initPersistent(firmwareVersion(), &store);
        DlogFunc(3, "Configuration loaded");
        startNASCLI(nullptr, cli);
        LogDeviceStartedUp("");

        loop->Run();

        DlogFunc(4, "Exiting");
        management.reset();
        termAAPISListener();
        OPENSSLMT_term();
    });
}
