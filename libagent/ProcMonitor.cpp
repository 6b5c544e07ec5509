/*
 * Starts child processes and takes each one from start to reported end through a small state
 * machine. A child begins in Resolving, goes to Running once it has a pid, or straight to Moribund
 * when the start fails; a stop request or the run time-out moves it to Stopping, and an expired
 * stop time-out to Killing. Ends are found by reaping and stored in the object as a cause and a
 * second code. Poll() then takes Moribund entries off the monitor's list, tells their callbacks
 * and deletes them. It does so only after the polling flag was set, so code that ends a child
 * outside Poll() has to set that flag.
 */
#include "libagent/ProcMonitor.h"

#include "common/CallbackGuard.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "libagent/Accounts.h"
#include "libagent/ExecAndWait.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <typeinfo>

namespace {

const char* const s_state_names[] = {"Resolving", "Running", "Stopping", "Killing", "Moribund"};

const char* stateName(int s) {
    return s >= 0 && s < 5 ? s_state_names[s] : "?";
}

// The caller must end its arguments with a null pointer, since nothing else stops the loop. The
// texts are copied, and a list that starts with the null gives an empty vector.
std::vector<std::string> textsUntilNull(va_list args) {
    std::vector<std::string> texts;
    while (const char* a = va_arg(args, const char*)) texts.push_back(a);
    return texts;
}

}  // namespace

// Shared by the processes that were given no stopper. Its address also serves as a mark: detach()
// compares against it to tell whether a caller's own stopper is in use.
RSSigProcessStopper s_default_stopper(SIGTERM, 5);

int RSProcess::SendSignal(int sig) { return RSSignalProcess(mPid, sig); }

int RSProcess::SetPriority(int priority) {
    if (setpriority(PRIO_PROCESS, mPid, priority) != 0) {
        DlogFunc(2, "Failed to set priority to process %d - errno %d", mPid, errno);
        return 1;
    }
    return 0;
}

// The result is inverted compared with success: true means the signal could not be sent, which
// stop() takes as the process being gone.
bool RSSigProcessStopper::do_stop(RSProcess* p) {
    if (p->SendSignal(mSignal) != 0) {
        DlogFunc(2, "sending signal %d to process %d failed", mSignal, p->GetPID());
        return true;
    }
    return false;
}

// ---- RSMonitoredProcess ----------------------------------------------------

RSMonitoredProcess::RSMonitoredProcess(RSProcessMonitor* monitor, RSProcessCallback* cb,
                                       unsigned runTimeout, RSProcessStopper* stopper)
    : mState(Resolving),
      mCallback(cb),
      mTimer(new Timer<RSMonitoredProcess>(this, &RSMonitoredProcess::timerFired,
                                          monitor->dispatcher())),
      mMonitor(monitor),
      mRunTimeout(runTimeout),
      mStopper(stopper ? stopper : &s_default_stopper),
      mTimedOut(false),
      mCause(TC_EXITED),
      mSecond(0) {}

// Sends the child nothing, so a child still running when its object is deleted goes on
// unsupervised.
RSMonitoredProcess::~RSMonitoredProcess() = default;

RSProcessStopper* RSMonitoredProcess::stopper() const { return mStopper; }

// Ties the one timer to the state, so a time-out of the state being left cannot fire in the next
// one. With a run time-out of 10 and a stop time-out of 5, a child that ignores the stop is killed
// 15 seconds after its start. A run time-out of 0 means no limit.
void RSMonitoredProcess::changeState(state next) {
    if (gDLevel & TRACE_PROCESS)
        DlogFunc(4, "Process Monitor changeState %s->%s", stateName(mState), stateName(next));
    mState = next;
    if (next == Running && mRunTimeout != 0) {
        mTimer->set(static_cast<int>(mRunTimeout));
    } else if (next == Stopping) {
        // detach() may have cleared mStopper, in which case the default stop time-out applies.
        RSProcessStopper* s = mStopper ? mStopper : &s_default_stopper;
        mTimer->set(s->getStopTimeout());
    } else {
        mTimer->kill();
    }
}

// Pass notify as true when the end is found outside Poll(), so that the next Poll() picks the
// entry up. Poll() itself passes false, as it is already taking the entry off the list.
void RSMonitoredProcess::finalize(TerminationCause cause, int second, bool notify) {
    mCause = cause;
    mSecond = second;
    changeState(Moribund);
    if (notify) mMonitor->markNeedsPolling();
}

void RSMonitoredProcess::run(int pid) {
    if (mState != Resolving) {
        DlogFunc(1, "RSMonitoredProcess::run() called in invalid state %d", mState);
        return;
    }
    mProcess.setHandle(pid);
    changeState(Running);
}

// A child that was not started raises no SIGCHLD, so the polling flag is set from here.
void RSMonitoredProcess::forkFail() {
    if (mState == Resolving) finalize(TC_START_FAILED, SC_FORK_FAILED, true);
}

void RSMonitoredProcess::resolveFail() {
    if (mState == Resolving) finalize(TC_START_FAILED, SC_UNKNOWN_USER, true);
}

// Does nothing outside Running, so a repeated request neither signals the child again nor restarts
// its stop time-out.
void RSMonitoredProcess::stop() {
    if (mState != Running) return;
    // Without a stopper, after detach(), no request is sent; the child just enters Stopping and
    // gets SIGKILL when the default stop time-out ends.
    if (mStopper && mStopper->stop(&mProcess)) {
        DlogFunc(1, "RSMonitoredProcess::stop() The process (pid=%d) does not exist",
                 mProcess.GetPID());
        finalize(TC_STOPPED, SC_VANISHED, true);
        return;
    }
    changeState(Stopping);
}

void RSMonitoredProcess::kill() {
    if (mProcess.SendSignal(SIGKILL) != 0) {
        DlogFunc(1, "RSMonitoredProcess::kill() The process (pid=%d) does not exist",
                 mProcess.GetPID());
        finalize(TC_STOPPED, SC_VANISHED, true);
        return;
    }
    changeState(Killing);
}

void RSMonitoredProcess::timerFired() {
    switch (mState) {
    case Running:
        // Set before stop(), because reaped() later reads it to choose between the plain and the
        // time-out stop codes.
        mTimedOut = true;
        stop();
        break;
    case Stopping:
        DlogFunc(1, "Process %d did not stop, killing it.", mProcess.GetPID());
        kill();
        break;
    default:
        DlogFunc(1, "RSMonitoredProcess::timerFired() at an unexpected state %d", mState);
        break;
    }
}

// The state at the time of the end decides the cause, not how the child died. A child that exits
// with status 0 while in Stopping is reported as TC_STOPPED and its status is dropped; one that
// dies in Killing after its run time-out gives SC_TIMEOUT_KILLED. In Resolving and Moribund the
// call has no effect, so an end already recorded stands.
void RSMonitoredProcess::reaped(bool killed, int status, int sig, bool notify) {
    switch (mState) {
    case Running:
        if (killed)
            finalize(TC_SIGNALED, sig, notify);
        else
            finalize(TC_EXITED, status, notify);
        break;
    case Stopping:
        finalize(TC_STOPPED, mTimedOut ? SC_TIMEOUT_STOPPED : SC_STOPPED, notify);
        break;
    case Killing:
        finalize(TC_STOPPED, mTimedOut ? SC_TIMEOUT_KILLED : SC_KILLED, notify);
        break;
    default:
        break;
    }
}

bool RSMonitoredProcess::poll(bool notify) {
    if (mState == Running || mState == Stopping || mState == Killing) {
        bool killed = false;
        int status = 0, sig = 0;
        if (RSCollectChildProcess(mProcess.GetPID(), &killed, nullptr, &status, &sig) == 0)
            reaped(killed, status, sig, notify);
    }
    // Also false for an entry that became Moribund earlier, through a failed start or waitFor(),
    // so Poll() collects those too.
    return mState != Moribund;
}

// The entry stays on the monitor's list, so the child is still reaped when it ends and leaves no
// zombie.
void RSMonitoredProcess::detach() {
    mCallback = nullptr;
    if (mStopper && mStopper != &s_default_stopper) {
        DlogFunc(4,
                 "Detaching a process (%d) with non-default stop mechanism - I wouldn't know "
                 "how to stop it",
                 mProcess.GetPID());
        mStopper = nullptr;
    }
}

void RSMonitoredProcess::notifyTermination() {
    if (gDLevel & TRACE_PROCESS)
        DlogFunc(4, "Notifying termination of process %d: cause=%d 2nd=%d", mProcess.GetPID(),
                 mCause, mSecond);
    // The guard keeps an exception from the callback out of Poll(), which still has other ended
    // processes to report. The RSProcess pointer passed here dies with this object, right after
    // Poll() has made this call.
    if (mCallback)
        guardCallback(typeid(*mCallback).name(), "processTerminated",
                      [this] { mCallback->processTerminated(&mProcess, mCause, mSecond); });
}

bool RSMonitoredProcess::waitFor(int seconds) {
    const int pid = mProcess.GetPID();
    int status = 0;
    pid_t r;
    if (seconds == 0) {
        // A signal such as SIGCHLD can interrupt the blocking wait; without the retry that would
        // be taken for the end of the child.
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    } else {
        // Checked in short steps, so an end is seen whether or not SIGCHLD
        // interrupts the sleep. A wait on a child: real time, not the seam.
        const RealDeadline deadline(seconds > 0 ? seconds * 1000LL : 0);
        for (;;) {
            r = waitpid(pid, &status, WNOHANG);
            // Leaves the loop both for a collected child (its pid) and for an error (-1); 0 means
            // it is still running.
            if (r != 0) break;
            long long left = deadline.remainingMs();
            if (left == 0) return false;
            // Sleeps at most 20 ms, and less near the deadline: with 7 ms left it sleeps 7.
            RealTime::sleepMs(static_cast<unsigned>(left < 20 ? left : 20));
        }
    }
    // With ECHILD there is no such child left to wait for, for instance because an earlier wait
    // collected it. That counts as ended, but the state is not changed here.
    if (r < 0) {
        if (errno == ECHILD) DlogFunc(1, "RSMonitoredProcess::waitFor(): child no longer exist");
        return true;
    }
    RS_ASSERT_TEXT(r == pid, "wait_pid==getHandle()");
    // waitpid has used up the exit status, so it must be recorded now; a later reap could not get
    // it again. Notify is true so that the next Poll() reports it: "exit 5" arrives there as
    // TC_EXITED with 5.
    reaped(WIFSIGNALED(status), WIFEXITED(status) ? WEXITSTATUS(status) : 0,
           WIFSIGNALED(status) ? WTERMSIG(status) : 0, true);
    return true;
}

void RSMonitoredProcess::stopNow() {
    // States are set directly here: no timers, no trace, no callback.
    while (mState != Moribund) {
        switch (mState) {
        case Resolving:
            mState = Moribund;
            break;
        case Running:
            // The result can be ignored: if the child is already gone, the wait in the Stopping
            // step finds that out.
            if (mStopper) mStopper->stop(&mProcess);
            mState = Stopping;
            break;
        case Stopping: {
            RSProcessStopper* s = mStopper ? mStopper : &s_default_stopper;
            int timeout = s->getStopTimeout();
            // The check for a positive time-out matters because waitFor(0) blocks without limit. A
            // stopper with time-out 0 therefore leads straight to SIGKILL.
            if (timeout > 0 && waitFor(timeout)) {
                // Needed when waitFor() returned true on an error, as it then leaves the state
                // alone and this loop would go round again.
                mState = Moribund;
            } else {
                mProcess.SendSignal(SIGKILL);
                mState = Killing;
            }
            break;
        }
        case Killing:
            // Blocks until the killed child is collected, so no zombie remains.
            waitFor(0);
            mState = Moribund;
            break;
        default:
            DlogFunc(1, "RSMonitoredProcess::stopNow(): unknown state %d", mState);
            mState = Moribund;
            break;
        }
    }
    // The run time-out may still be armed, since the direct state changes above bypass the timer.
    mTimer->kill();
}

// ---- RSProcessMonitor::Command ------------------------------------------

RSProcessMonitor::Command::Command(const char* path, ...) : mPath(path ? path : "") {
    va_list args;
    va_start(args, path);
    mParams = textsUntilNull(args);
    va_end(args);
}

RSProcessMonitor::Command::Command(const char* path, const std::vector<std::string>& params)
    : mPath(path ? path : ""), mParams(params) {}

std::string RSProcessMonitor::Command::toString() const {
    // A command counts as null when it has no parameters, even if it has a path: "/bin/ls" alone
    // gives "<nop>", with "-l" it gives "/bin/ls -l".
    if (isNull()) return "<nop>";
    std::string s = mPath;
    for (const std::string& p : mParams) s += " " + p;
    return s;
}

// ---- RSProcessMonitor -------------------------------------------------------

RSProcessMonitor* RSProcessMonitor::instance() {
    static RSProcessMonitor* monitor = new RSProcessMonitor();  // lives for the process
    return monitor;
}

RSProcessMonitor::RSProcessMonitor(ServiceDispatcher* d)
    : mDispatcher(d), mNeedsPolling(false), mSection(InitSemaphore("ProcMon")) {}

RSProcessMonitor::~RSProcessMonitor() {
    while (!mProcesses.empty()) {
        delete mProcesses.front();
        mProcesses.pop_front();
    }
}

int RSProcessMonitor::RunProcess(const char* path, const char** argv, RSProcessCallback* cb,
                                 int fdIn, int fdOut, RSProcess** out, unsigned runTimeout,
                                 RSProcessStopper* stopper, const char* runAs) {
    std::unique_ptr<RSMonitoredProcess> mp(
        new (std::nothrow) RSMonitoredProcess(this, cb, runTimeout, stopper));
    if (!mp) {
        DlogFunc(1, "%s: no memory\n", "RunProcess");
        return 1;
    }
    // Points into the monitored object, so it is valid until that object is deleted: after its
    // callback in Poll(), by StopProcessNow() or with the monitor. It is set before the start and
    // so also serves for a start that fails.
    if (out) *out = mp->process();

    ZYCredentials creds;
    bool haveCreds = runAs && *runAs;
    if (haveCreds && ZYGetCredsByName(runAs, &creds) != 0) mp->resolveFail();

    CriticalSectionLock lock(mSection.get());
    // An unknown user has already made the entry Moribund, and then nothing is executed.
    if (mp->getState() == RSMonitoredProcess::Resolving) {
        int pid = 0;
        if (RSDoExecAndWaitArgv(path, const_cast<char* const*>(argv), fdIn, fdOut, false, &pid,
                                nullptr, haveCreds ? &creds : nullptr) == 0)
            mp->run(pid);
        else
            mp->forkFail();
    }
    // Failed starts are listed as well, because Poll() reports only what it finds on the list.
    mProcesses.push_back(mp.release());
    return 0;
}

// The pointer array refers to the strings in args, which must stay unchanged during the call. The
// first text is both the program path and argv[0], so args must not be empty.
int RSProcessMonitor::runArgv(const std::vector<std::string>& args, RSProcessCallback* cb,
                              int fdIn, int fdOut, RSProcess** out, unsigned runTimeout,
                              RSProcessStopper* stopper, const char* runAs) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return RunProcess(argv[0], argv.data(), cb, fdIn, fdOut, out, runTimeout, stopper, runAs);
}

int RSProcessMonitor::RunProcess(const char* path, RSProcessCallback* cb, RSProcess** out, ...) {
    va_list args;
    va_start(args, out);
    std::vector<std::string> texts = textsUntilNull(args);
    va_end(args);
    // Makes a std::string from path, which therefore must not be null.
    texts.insert(texts.begin(), path);
    return runArgv(texts, cb, 0, 0, out, 0, nullptr, nullptr);
}

int RSProcessMonitor::RunProcess(const char* path, RSProcessCallback* cb, int fdIn, int fdOut,
                                 RSProcess** out, ...) {
    va_list args;
    va_start(args, out);
    std::vector<std::string> texts = textsUntilNull(args);
    va_end(args);
    texts.insert(texts.begin(), path);
    return runArgv(texts, cb, fdIn, fdOut, out, 0, nullptr, nullptr);
}

int RSProcessMonitor::RunProcess(const char* path, const std::vector<std::string>& params,
                                 RSProcessCallback* cb, RSProcess** out, unsigned runTimeout,
                                 RSProcessStopper* stopper, const char* runAs) {
    std::vector<std::string> texts = params;
    texts.insert(texts.begin(), path);
    return runArgv(texts, cb, 0, 0, out, runTimeout, stopper, runAs);
}

int RSProcessMonitor::RunProcess(const Command& cmd, RSProcessCallback* cb, RSProcess** out) {
    return RunProcess(cmd.getPath().c_str(), cmd.getParams(), cb, out, cmd.getTimeout(),
                      cmd.getStopper(), cmd.getRunAs());
}

// Compares addresses without following p, so a null or unlisted pointer simply gives null.
RSMonitoredProcess* RSProcessMonitor::find(RSProcess* p) {
    for (auto it = mProcesses.begin(); it != mProcesses.end(); ++it)
        if ((*it)->process() == p) return *it;
    return nullptr;
}

void RSProcessMonitor::DetachProcess(RSProcess* p) {
    CriticalSectionLock lock(mSection.get());
    if (RSMonitoredProcess* mp = find(p)) mp->detach();
}

bool RSProcessMonitor::WaitForProcess(RSProcess* p, int seconds) {
    CriticalSectionLock lock(mSection.get());
    RSMonitoredProcess* mp = find(p);
    return mp ? mp->waitFor(seconds) : true;
}

void RSProcessMonitor::StopProcess(RSProcess* p) {
    CriticalSectionLock lock(mSection.get());
    if (RSMonitoredProcess* mp = find(p)) mp->stop();
}

void RSProcessMonitor::StopProcessNow(RSProcess* p) {
    RSMonitoredProcess* mp;
    {
        CriticalSectionLock lock(mSection.get());
        mp = find(p);
        if (!mp) return;
        // Taken off the list before the blocking stop, so the lock is not held meanwhile and
        // Poll() cannot find the entry and call its callback.
        mProcesses.remove(mp);
    }
    std::unique_ptr<RSMonitoredProcess> owned(mp);
    owned->stopNow();
}

void RSProcessMonitor::Poll() {
    if (!mNeedsPolling.load()) return;
    TPList<RSMonitoredProcess> ended;
    {
        CriticalSectionLock lock(mSection.get());
        // Cleared before the walk: a SIGCHLD that arrives during it sets the flag again and leads
        // to another pass. Clearing it afterwards could lose that mark and leave an ended child
        // unreported.
        mNeedsPolling.store(false);
        for (auto it = mProcesses.begin(); it != mProcesses.end();) {
            if ((*it)->poll(false)) {
                ++it;
            } else {
                ended.push_back(*it);
                it = mProcesses.erase(it);
            }
        }
    }
    // Callbacks run after the walk and without the lock, so one that starts or stops processes
    // cannot upset the iteration above. The entries are off the list by now, and each is freed at
    // the end of its turn.
    while (!ended.empty()) {
        std::unique_ptr<RSMonitoredProcess> mp(ended.front());
        ended.pop_front();
        mp->notifyTermination();
    }
}
