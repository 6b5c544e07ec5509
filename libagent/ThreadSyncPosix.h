#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <memory>

// The agent's thread layer. Every thread other than the main one runs with
// all asynchronous signals blocked, so SIGTERM, SIGCHLD, SIGUSR1 and the
// others are always handled on the main thread, where the event loop checks
// them.
//
// Thread safety: every free function here may be called from any thread.

// Starts a joinable thread running fn(arg) with every asynchronous signal
// blocked; the caller's own mask is unchanged afterwards. Returns the thread's
// id, or 0 when it could not be started.
pthread_t BeginThread(void* (*fn)(void*), void* arg);
// Waits for the thread to end; returns pthread_join's code.
int CloseThread(pthread_t t);
// Ends the calling thread.
[[noreturn]] void EndCurThread();
int KillThread(pthread_t t, int sig);
pthread_t get_thread_id();

// Sets the calling thread's mask to every asynchronous signal and keeps the
// previous one in *old; restore_signals puts it back. A thread created by
// other means than BeginThread is created between the two.
void block_all_signals(sigset_t* old);
void restore_signals(sigset_t* old);

// Builds the blocked-signal set once.
void rs_threads_check_init();

// A counted bracket around running a child program: the outermost ignore sets
// SIGINT, SIGQUIT and SIGPIPE to SIG_IGN, the matching outermost restore puts
// back the actions saved then. Nested or concurrent brackets change nothing.
void rs_threads_ignore_signals();
void rs_threads_restore_signals();

// A critical section that one thread may enter several times; it must leave
// it as often. Only the owner leaves.
struct CriticalSection {
    const char* name;  // not owned: a constant text
    pthread_t owner;   // 0 when free
    int count;         // the owner's recursion depth
    sem_t semaphore;
};

// Returns a new section (owned by the caller, freed by TermSemaphore), or
// null when memory is short.
CriticalSection* InitSemaphore(const char* name);
int EnterCritical(CriticalSection* cs);
void LeaveCritical(CriticalSection* cs);
void TermSemaphore(CriticalSection* cs);

struct CriticalSectionDeleter {
    void operator()(CriticalSection* cs) const { TermSemaphore(cs); }
};
using CriticalSectionPtr = std::unique_ptr<CriticalSection, CriticalSectionDeleter>;

// Scoped holding of a critical section.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* cs) : mCs(cs) { EnterCritical(mCs); }
    ~CriticalSectionLock() { LeaveCritical(mCs); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection* mCs;
};

// A small table of thread names for diagnostics: ten slots, handed out from
// the highest free one and never given back.
int get_stack_num(pthread_t t);
void SetThreadName(const char* name);
const char* GetThreadName();

// strerror(errno) in one of six rotating buffers, so the text stays valid
// until six further calls have been made from any threads.
const char* getSysLastError();

// A mutex and a condition with an absolute deadline on the monotonic clock,
// so a change of the wall clock neither shortens nor stretches a wait.
//
// Thread safety: every entry point is meant for concurrent use; the deadline
// belongs to whoever holds the lock.
class ThreadSyncPoint {
public:
    ThreadSyncPoint();
    ~ThreadSyncPoint();
    ThreadSyncPoint(const ThreadSyncPoint&) = delete;
    ThreadSyncPoint& operator=(const ThreadSyncPoint&) = delete;

    void lock();
    void unlock();
    void unlockAndNotify();
    void unlockAndNotifyAll();

    // Locked only. -1 clears the deadline; ms >= 0 sets it ms from now. The
    // deadline holds for every following wait until one times out.
    void setWaitTimeout(int ms);

    // Locked only. Waits for a notification (or the deadline); true when
    // woken, spuriously included, false when the deadline passed, which also
    // clears it.
    bool unlockWaitLock();

    // A scoped lock whose release wakes one waiter.
    class ProducerLock {
    public:
        explicit ProducerLock(ThreadSyncPoint& sp);
        ~ProducerLock();
        ProducerLock(const ProducerLock&) = delete;
        ProducerLock& operator=(const ProducerLock&) = delete;

        void lock();
        void unlock();

    private:
        bool mLocked;
        ThreadSyncPoint& mSync;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
