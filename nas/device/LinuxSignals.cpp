#include "nas/device/LinuxSignals.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Dlog.h"
#include "db/DB.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libagent/ProcMonitor.h"
#include "libagent/ServiceHandler.h"
#include "nas/device/StopSignal.h"

namespace {

// SIGCHLD's debug line is written when this category bit is set.
const uint32_t kSigchldTrace = 0x8;
const int kDumpText = 4096;

// The heartbeat and the check of the handlers, every second of uptime.
class SigServiceHandler : public IdleServiceHandler {
public:
    SigServiceHandler() : IdleServiceHandler(1) {}
    void IdleHandler() override;
};

int s_parent_pid = 0;
RSProcessMonitor* s_proc_mon = nullptr;
// Read by the handlers.
std::atomic<ServiceDispatcher*> s_dispatcher{nullptr};
std::unique_ptr<SigServiceHandler> s_handler;
std::unique_ptr<StopSignal> s_stop;
int s_error_count = 0;
sigset_t s_orig_sigmask;
struct sigaction s_sigchld;
bool s_have_sigchld = false;

// Set by the handlers, taken on the next turn of the loop.
std::atomic<bool> s_chld_seen{false};
std::atomic<bool> s_dump_ready{false};
// The dump, filled inside the SIGUSR1 handler by functions made for that
// (they allocate nothing), so it shows the moment of the signal.
char s_dump[3][kDumpText];

void copyText(char* to, const char* from) {
    if (!from) from = "";
    size_t n = strnlen(from, kDumpText - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

void signalWatchdog() {
    if (s_parent_pid > 0) kill(s_parent_pid, SIGUSR1);
}

void SigServiceHandler::IdleHandler() {
    signalWatchdog();
    bool failed = false;
    struct {
        int signal;
        void (*handler)(int);
        const char* message;
    } checks[] = {
        {SIGCHLD, LinuxSigchldHandler, "BUG: The SIGCHLD handler was modified"},
        {SIGTERM, LinuxSigtermHandler, "BUG: The SIGTERM handler was modified"},
        {SIGUSR1, LinuxSigusr1Handler, "BUG: The SIGUSR1 handler was modified"},
    };
    for (auto& check : checks) {
        if (isHandlerInstalled(check.signal, check.handler)) continue;
        DlogFunc(DLOG_ERROR, "%s", check.message);
        failed = true;
    }
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    // SIGTERM is blocked while it is taken from its descriptor.
    bool termBlocked = sigismember(&mask, SIGTERM) == 1;
    if (sigismember(&mask, SIGCHLD) == 1 || termBlocked != (s_stop != nullptr) || sigismember(&mask, SIGUSR1) == 1) {
        DlogFunc(DLOG_ERROR, "BUG: The signal mask was modified");
        failed = true;
    }
    if (!failed) return;
    // Counted since the last installation, consecutive or not.
    if (++s_error_count > 2) {
        InstallSigHandlers(nullptr, nullptr, nullptr, &s_orig_sigmask);
        // A SIGCHLD may have been lost meanwhile.
        if (s_proc_mon) {
            s_proc_mon->markNeedsPolling();
            s_proc_mon->Poll();
        }
    }
}

}  // namespace

void LinuxSigchldHandler(int) {
    s_chld_seen.store(true);
    if (s_proc_mon) s_proc_mon->markNeedsPolling();
}

// Only where SIGTERM was unblocked against the rule: the loop still stops,
// at the end of its turn.
void LinuxSigtermHandler(int) {
    if (ServiceDispatcher* loop = s_dispatcher.load()) loop->Shutdown();
}

void LinuxSigusr1Handler(int) {
    int saved = errno;
    if (!s_dump_ready.load()) {
        ServiceDispatcher* loop = s_dispatcher.load();
        copyText(s_dump[0], loop ? loop->whereWeAreAt() : "Service dispatcher is gone");
        AAPISSyncResponder::WhoIsRunning(s_dump[1], sizeof s_dump[1]);
        copyText(s_dump[2], DB::isInit() ? DB::instance()->whereWeAreAt() : "DB is not created");
        s_dump_ready.store(true);
    }
    signalWatchdog();
    errno = saved;
}

bool isHandlerInstalled(int signal, void (*handler)(int)) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0) return false;
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == handler;
}

void InstallSigHandlers(struct sigaction* oldChld, struct sigaction* oldTerm, struct sigaction* oldUsr1,
                        const sigset_t* mask) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // Restarted: a child's end or a stop must not fail a write of the debug
    // log or a read another thread is blocked in (stdio drops a line on EINTR).
    // The loop's poll still returns at once.
    action.sa_flags = SA_RESTART;
    action.sa_handler = LinuxSigchldHandler;
    sigaction(SIGCHLD, &action, oldChld);
    action.sa_handler = LinuxSigtermHandler;
    sigaction(SIGTERM, &action, oldTerm);
    action.sa_handler = LinuxSigusr1Handler;
    sigaction(SIGUSR1, &action, oldUsr1);
    signal(SIGPIPE, SIG_IGN);
    if (mask) pthread_sigmask(SIG_SETMASK, mask, nullptr);
    s_error_count = 0;
}

void InitLinuxSigHandlers(int pid, ServiceDispatcher* loop) {
    s_parent_pid = pid;
    s_proc_mon = RSProcessMonitor::instance();
    if (!loop) loop = ServiceDispatcher::instance();
    s_dispatcher.store(loop);
    s_handler.reset(new SigServiceHandler());
    loop->registerIdleHandler(s_handler.get());
    loop->setAuxLoopFunction(CheckLinuxSignals);

    pthread_sigmask(SIG_SETMASK, nullptr, &s_orig_sigmask);
    sigdelset(&s_orig_sigmask, SIGCHLD);
    sigaddset(&s_orig_sigmask, SIGTERM);
    sigdelset(&s_orig_sigmask, SIGUSR1);
    sigaddset(&s_orig_sigmask, SIGUSR2);
    InstallSigHandlers(&s_sigchld, nullptr, nullptr, &s_orig_sigmask);
    s_have_sigchld = true;
    s_stop.reset(new StopSignal(loop));
    if (!s_stop->open()) {
        // Without its descriptor SIGTERM goes to its handler.
        s_stop.reset();
        sigdelset(&s_orig_sigmask, SIGTERM);
        pthread_sigmask(SIG_SETMASK, &s_orig_sigmask, nullptr);
    }
}

void TermLinuxSigHandlers() {
    if (s_have_sigchld) sigaction(SIGCHLD, &s_sigchld, nullptr);
    s_have_sigchld = false;
    if (ServiceDispatcher* loop = s_dispatcher.load()) {
        if (s_handler) loop->unregisterIdleHandler(s_handler.get());
        loop->setAuxLoopFunction(nullptr);
    }
    s_handler.reset();
    s_stop.reset();
    // The loop's run is over: a late SIGTERM has nothing left to stop.
    s_dispatcher.store(nullptr);
}

void LinuxSigStartExiting() {}

void CheckLinuxSignals() {
    if (s_chld_seen.exchange(false) && (gDLevel.load() & kSigchldTrace)) DlogFunc(4, "***SIGCHLD***");
    if (s_proc_mon) s_proc_mon->Poll();
    if (s_dump_ready.load()) {
        for (const char* text : s_dump) printf("%s\n", text);
        fflush(stdout);
        s_dump_ready.store(false);
    }
}

void LinuxSigTickForTest() {
    if (s_handler) s_handler->IdleHandler();
}
