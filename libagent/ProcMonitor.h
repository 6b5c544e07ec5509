#pragma once

#include "common/TPList.h"
#include "libagent/ServiceHandler.h"
#include "libagent/ThreadSyncPosix.h"

#include <climits>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Supervised child processes: started without waiting, stopped after a run
// time-out by a configurable stopper (SIGTERM, then SIGKILL after the stop
// time-out), their end reported through a callback at the next Poll().

// A child process, known by its id (INT_MAX until the child exists).
// Main thread only, like the monitor that hands it out.
class RSProcess {
public:
    int GetPID() const { return mPid; }
    int GetHandle() const { return mPid; }
    void setHandle(int pid) { mPid = pid; }

    // 0 when sent.
    int SendSignal(int sig);
    // 0 on success; 1, logged, on failure.
    int SetPriority(int priority);

private:
    int mPid = INT_MAX;
};

// How to ask a process to stop. The base class cannot ask. Main thread only.
class RSProcessStopper {
public:
    virtual ~RSProcessStopper() = default;
    // Seconds to wait after asking before killing.
    virtual int getStopTimeout() { return 5; }
    bool stop(RSProcess* p) { return do_stop(p); }

protected:
    // True when the process could not be asked.
    virtual bool do_stop(RSProcess*) { return true; }
};

// Asks by sending a signal.
class RSSigProcessStopper : public RSProcessStopper {
public:
    RSSigProcessStopper(int sig, int stopTimeout) : mSignal(sig), mStopTimeout(stopTimeout) {}
    int getStopTimeout() override { return mStopTimeout; }

protected:
    bool do_stop(RSProcess* p) override;

private:
    int mSignal;
    int mStopTimeout;
};

// SIGTERM, then SIGKILL 5 seconds later.
extern RSSigProcessStopper s_default_stopper;

// How a supervised process ended, with the second code that goes with it.
enum TerminationCause {
    TC_EXITED = 0,          // exit status 0 to 255
    TC_SIGNALED = -1,       // the signal number
    TC_STOPPED = -2,        // one of the StopCode values
    TC_START_FAILED = -3,   // SC_FORK_FAILED or SC_UNKNOWN_USER
};

enum StopCode {
    SC_STOPPED = -1,            // ended while being stopped on request
    SC_KILLED = -2,             // ended while being killed, no time-out
    SC_TIMEOUT_STOPPED = -3,    // ended while being stopped after its time-out
    SC_TIMEOUT_KILLED = -4,     // ended while being killed after its time-out
    SC_VANISHED = -5,           // gone when the stop or kill was sent
    SC_FORK_FAILED = -6,
    SC_UNKNOWN_USER = -7,
};

// Told on the main thread, from Poll(), how a supervised process ended.
class RSProcessCallback {
public:
    virtual ~RSProcessCallback() = default;
    virtual void processTerminated(RSProcess* p, TerminationCause cause, int second) = 0;
};

class RSProcessMonitor;

// One supervised child, owned by the monitor. Main thread only.
class RSMonitoredProcess {
public:
    enum state { Resolving = 0, Running = 1, Stopping = 2, Killing = 3, Moribund = 4 };

    RSMonitoredProcess(RSProcessMonitor* monitor, RSProcessCallback* cb, unsigned runTimeout,
                       RSProcessStopper* stopper);
    ~RSMonitoredProcess();
    RSMonitoredProcess(const RSMonitoredProcess&) = delete;
    RSMonitoredProcess& operator=(const RSMonitoredProcess&) = delete;

    void run(int pid);
    void forkFail();
    void resolveFail();
    void stop();
    void kill();
    void timerFired();
    // One non-blocking reap; true while not Moribund.
    bool poll(bool notify);
    void detach();
    void notifyTermination();
    // Blocks up to seconds (0: for ever); true when the child ended.
    bool waitFor(int seconds);
    // Stops the child synchronously, without a callback.
    void stopNow();

    state getState() const { return mState; }
    RSProcess* process() { return &mProcess; }
    TerminationCause cause() const { return mCause; }
    int secondCode() const { return mSecond; }

private:
    void changeState(state next);
    void finalize(TerminationCause cause, int second, bool notify);
    // Applies the end of the child (status as waitpid gives it).
    void reaped(bool killed, int status, int sig, bool notify);
    RSProcessStopper* stopper() const;

    state mState;
    RSProcess mProcess;
    RSProcessCallback* mCallback;  // not owned; null: nobody is told
    std::unique_ptr<Timer<RSMonitoredProcess>> mTimer;
    RSProcessMonitor* mMonitor;  // owns this
    unsigned mRunTimeout;
    RSProcessStopper* mStopper;  // not owned
    bool mTimedOut;
    TerminationCause mCause;
    int mSecond;
};

// The process-wide monitor of supervised children. Main thread only, except
// markNeedsPolling(), which the SIGCHLD handler calls.
class RSProcessMonitor {
public:
    // A program to run.
    class Command {
    public:
        Command() = default;
        // The texts after path, up to a null, are its parameters.
        explicit Command(const char* path, ...);
        Command(const char* path, const std::vector<std::string>& params);

        const std::string& getPath() const { return mPath; }
        const std::vector<std::string>& getParams() const { return mParams; }
        bool isNull() const { return mParams.empty(); }
        void setRunAs(const std::string& user) { mRunAs = user; }
        // Null when none.
        const char* getRunAs() const { return mRunAs.empty() ? nullptr : mRunAs.c_str(); }
        void setTimeout(unsigned seconds, RSProcessStopper* stopper) {
            mTimeout = seconds;
            mStopper = stopper;
        }
        unsigned getTimeout() const { return mTimeout; }
        RSProcessStopper* getStopper() const { return mStopper; }
        static Command nullCmd() { return Command(); }
        std::string toString() const;

    private:
        std::string mPath;
        std::vector<std::string> mParams;
        std::string mRunAs;
        unsigned mTimeout = 0;
        RSProcessStopper* mStopper = nullptr;  // not owned
    };

    static RSProcessMonitor* instance();

    // d: the loop that runs the time-outs; null means the process's loop.
    explicit RSProcessMonitor(ServiceDispatcher* d = nullptr);
    // Deletes every listed process without telling anybody.
    ~RSProcessMonitor();
    RSProcessMonitor(const RSProcessMonitor&) = delete;
    RSProcessMonitor& operator=(const RSProcessMonitor&) = delete;

    // 0 when the process was taken in (a failed start is then reported
    // through the callback at the next Poll), 1 when it could not be made.
    int RunProcess(const char* path, const char** argv, RSProcessCallback* cb, int fdIn, int fdOut,
                   RSProcess** out, unsigned runTimeout, RSProcessStopper* stopper,
                   const char* runAs);
    // The texts after out, up to a null, are the arguments after path.
    int RunProcess(const char* path, RSProcessCallback* cb, RSProcess** out, ...);
    int RunProcess(const char* path, RSProcessCallback* cb, int fdIn, int fdOut, RSProcess** out,
                   ...);
    int RunProcess(const char* path, const std::vector<std::string>& params,
                   RSProcessCallback* cb, RSProcess** out, unsigned runTimeout,
                   RSProcessStopper* stopper, const char* runAs);
    int RunProcess(const Command& cmd, RSProcessCallback* cb, RSProcess** out);

    void DetachProcess(RSProcess* p);
    // True when the child ended (or is unknown) within seconds.
    bool WaitForProcess(RSProcess* p, int seconds);
    void StopProcess(RSProcess* p);
    // Stops and forgets the process at once; blocks up to its stop time-out.
    void StopProcessNow(RSProcess* p);

    // Async-signal-safe.
    void markNeedsPolling() { mNeedsPolling.store(true); }
    // Reaps the ended children and tells their callbacks.
    void Poll();

    ServiceDispatcher* dispatcher() const { return mDispatcher; }

private:
    RSMonitoredProcess* find(RSProcess* p);
    int runArgv(const std::vector<std::string>& args, RSProcessCallback* cb, int fdIn, int fdOut,
                RSProcess** out, unsigned runTimeout, RSProcessStopper* stopper,
                const char* runAs);

    ServiceDispatcher* mDispatcher;  // not owned; null: the process's loop
    std::atomic<bool> mNeedsPolling;
    TPList<RSMonitoredProcess> mProcesses;  // owned
    CriticalSectionPtr mSection;            // guards mProcesses
};
