/*
 * Gives the agent its threads and the locks, signal handling and diagnostic texts they share. A
 * thread starts with the blocked-signal set already in force, and the functions that use that set
 * first build it through a once guard. Signal brackets share a counter and three saved actions
 * under one mutex; critical sections put an owner and a depth on top of a semaphore. The wait
 * object keeps its deadline and a held flag under its own mutex, so a waiter locks, tests its
 * condition, waits in a loop and unlocks.
 */
#include "libagent/ThreadSyncPosix.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "common/Clock.h"
#include "common/Dlog.h"

namespace {

sigset_t s_all_blocked_set;
pthread_once_t s_module_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_sig_set_mutex = PTHREAD_MUTEX_INITIALIZER;
int s_spawning_refcntr = 0;
struct sigaction s_intr;
struct sigaction s_quit;
struct sigaction s_pipe;

void buildSignalSet() {
    sigfillset(&s_all_blocked_set);
    // Synchronous faults must still reach the thread that caused them.
    sigdelset(&s_all_blocked_set, SIGILL);
    sigdelset(&s_all_blocked_set, SIGBUS);
    sigdelset(&s_all_blocked_set, SIGFPE);
    sigdelset(&s_all_blocked_set, SIGSEGV);
}

const int kNameSlots = 10;
const int kNameLength = 16;
std::mutex s_names_mutex;
pthread_t stack_ids[kNameSlots];
char stack_names[kNameSlots][kNameLength];

// Caller holds s_names_mutex.
int stackNumLocked(pthread_t t) {
    // Keeps the last free index the upward scan saw, so an empty table hands out 9, then 8, and so
    // on down. With ten other ids in place it stays -1. Looking up an unknown id therefore claims
    // a slot for it.
    int freeSlot = -1;
    for (int i = 0; i < kNameSlots; ++i) {
        if (stack_ids[i] != 0 && pthread_equal(stack_ids[i], t))
            return i;
        if (stack_ids[i] == 0)
            freeSlot = i;
    }
    if (freeSlot >= 0)
        stack_ids[freeSlot] = t;
    return freeSlot;
}

const int kErrorTexts = 6;
const int kErrorTextSize = 200;
char s_last_errors[kErrorTexts][kErrorTextSize];
int s_err_idx = 0;
std::once_flag s_err_once;
CriticalSection* s_err_idx_sem = nullptr;  // lives for the whole process

}  // namespace

void rs_threads_check_init() {
    pthread_once(&s_module_once, buildSignalSet);
}

pthread_t BeginThread(void* (*fn)(void*), void* arg) {
    rs_threads_check_init();
    sigset_t old;
    // A new thread inherits its creator's mask, so the set goes on before pthread_create; blocking
    // inside fn would leave a gap in which a signal could land there. Signals for the caller stay
    // pending until its mask returns.
    pthread_sigmask(SIG_SETMASK, &s_all_blocked_set, &old);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // t is unspecified after a failed create, so the caller gets 0, which CloseThread and
    // KillThread answer with ESRCH.
    return rc == 0 ? t : 0;
}

// 0 is what BeginThread gives for a thread it could not start; the C
// library would dereference it. A thread joining itself is refused here,
// not left to the C library (ThreadSanitizer's join stops the program).
int CloseThread(pthread_t t) {
    if (t == 0)
        return ESRCH;
    if (pthread_equal(t, pthread_self()))
        return EDEADLK;
    return pthread_join(t, nullptr);
}

void EndCurThread() {
    pthread_exit(nullptr);
}

int KillThread(pthread_t t, int sig) {
    if (t == 0)
        return ESRCH;
    return pthread_kill(t, sig);
}

pthread_t get_thread_id() {
    return pthread_self();
}

void block_all_signals(sigset_t* old) {
    rs_threads_check_init();
    pthread_sigmask(SIG_SETMASK, &s_all_blocked_set, old);
}

void restore_signals(sigset_t* old) {
    pthread_sigmask(SIG_SETMASK, old, nullptr);
}

void rs_threads_ignore_signals() {
    rs_threads_check_init();
    pthread_mutex_lock(&s_sig_set_mutex);
    // Only the step from 0 to 1 saves the actions. Saving again at a nested call would store
    // SIG_IGN over them, and the last restore would then leave the signals ignored.
    if (++s_spawning_refcntr == 1) {
        struct sigaction ign;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGINT, &ign, &s_intr);
        sigaction(SIGQUIT, &ign, &s_quit);
        sigaction(SIGPIPE, &ign, &s_pipe);
    }
    pthread_mutex_unlock(&s_sig_set_mutex);
}

void rs_threads_restore_signals() {
    rs_threads_check_init();
    pthread_mutex_lock(&s_sig_set_mutex);
    if (RS_ASSERT(s_spawning_refcntr > 0) && --s_spawning_refcntr == 0) {
        sigaction(SIGINT, &s_intr, nullptr);
        sigaction(SIGQUIT, &s_quit, nullptr);
        sigaction(SIGPIPE, &s_pipe, nullptr);
    }
    pthread_mutex_unlock(&s_sig_set_mutex);
}

CriticalSection* InitSemaphore(const char* name) {
    // Zeroed memory is the free state: owner 0 and count 0. The semaphore starts at 1, so the
    // first entry passes and the next thread waits.
    CriticalSection* cs = static_cast<CriticalSection*>(calloc(1, sizeof(CriticalSection)));
    if (cs == nullptr)
        return nullptr;
    cs->name = name;
    if (sem_init(&cs->semaphore, 0, 1) != 0) {
        free(cs);
        return nullptr;
    }
    return cs;
}

int EnterCritical(CriticalSection* cs) {
    pthread_t self = pthread_self();
    // Only the owner itself can have stored its own id here, so reading it
    // unlocked is safe for the owner's test; others just go to the semaphore.
    if (__atomic_load_n(&cs->owner, __ATOMIC_ACQUIRE) != 0 &&
        pthread_equal(__atomic_load_n(&cs->owner, __ATOMIC_ACQUIRE), self)) {
        ++cs->count;
        return 0;
    }
    while (sem_wait(&cs->semaphore) != 0 && errno == EINTR) {
    }
    __atomic_store_n(&cs->owner, self, __ATOMIC_RELEASE);
    // The count is changed only by the holder, so it needs no atomic access. Three entries make it
    // 3, and only the third leave posts the semaphore.
    ++cs->count;
    return 0;
}

void LeaveCritical(CriticalSection* cs) {
    if (!RS_ASSERT(cs->count > 0 &&
                   pthread_equal(__atomic_load_n(&cs->owner, __ATOMIC_ACQUIRE), pthread_self())))
        return;
    if (--cs->count == 0) {
        // The owner is cleared before the post. Afterwards another thread may have entered and
        // stored its id, which a late 0 would wipe out, making that thread's own next entry block
        // on itself.
        __atomic_store_n(&cs->owner, static_cast<pthread_t>(0), __ATOMIC_RELEASE);
        sem_post(&cs->semaphore);
    }
}

void TermSemaphore(CriticalSection* cs) {
    if (cs == nullptr)
        return;
    sem_destroy(&cs->semaphore);
    free(cs);
}

int get_stack_num(pthread_t t) {
    std::lock_guard<std::mutex> lock(s_names_mutex);
    return stackNumLocked(t);
}

void SetThreadName(const char* name) {
    std::lock_guard<std::mutex> lock(s_names_mutex);
    int slot = stackNumLocked(pthread_self());
    if (slot < 0)
        return;
    strncpy(stack_names[slot], name, kNameLength - 1);
    stack_names[slot][kNameLength - 1] = '\0';
}

const char* GetThreadName() {
    std::lock_guard<std::mutex> lock(s_names_mutex);
    int slot = stackNumLocked(pthread_self());
    return slot < 0 ? "" : stack_names[slot];
}

const char* getSysLastError() {
    // Saved first, since the one-time set-up and the semaphore calls below may change errno.
    int err = errno;
    std::call_once(s_err_once, [] { s_err_idx_sem = InitSemaphore("Serror"); });
    int idx;
    {
        CriticalSectionLock lock(s_err_idx_sem);
        idx = s_err_idx;
        // Only the choice of buffer needs the lock; the text is written after it. Index 5 is
        // followed by 0.
        s_err_idx = (s_err_idx + 1) % kErrorTexts;
    }
    char tmp[kErrorTextSize];
    // The GNU strerror_r may return a static text instead of filling tmp.
    const char* text = strerror_r(err, tmp, sizeof tmp);
    strncpy(s_last_errors[idx], text, kErrorTextSize - 1);
    s_last_errors[idx][kErrorTextSize - 1] = '\0';
    return s_last_errors[idx];
}

struct ThreadSyncPoint::Impl {
    pthread_mutex_t mMutex;
    pthread_cond_t mCond;
    bool mLocked = false;
    timespec mDeadline{0, 0};  // tv_sec 0: no deadline
};

ThreadSyncPoint::ThreadSyncPoint() : mImpl(new Impl) {
    pthread_mutex_init(&mImpl->mMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The deadline is measured against this clock, so it must match the one setWaitTimeout's times
    // come from.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mImpl->mCond, &attr);
    pthread_condattr_destroy(&attr);
}

ThreadSyncPoint::~ThreadSyncPoint() {
    RS_ASSERT(!mImpl->mLocked);
    pthread_cond_destroy(&mImpl->mCond);
    pthread_mutex_destroy(&mImpl->mMutex);
}

void ThreadSyncPoint::lock() {
    pthread_mutex_lock(&mImpl->mMutex);
    RS_ASSERT(!mImpl->mLocked);
    mImpl->mLocked = true;
}

void ThreadSyncPoint::unlock() {
    RS_ASSERT(mImpl->mLocked);
    // Cleared while the mutex is still held; after the unlock the next holder may already have set
    // it.
    mImpl->mLocked = false;
    pthread_mutex_unlock(&mImpl->mMutex);
}

void ThreadSyncPoint::unlockAndNotify() {
    RS_ASSERT(mImpl->mLocked);
    mImpl->mLocked = false;
    pthread_cond_signal(&mImpl->mCond);
    pthread_mutex_unlock(&mImpl->mMutex);
}

void ThreadSyncPoint::unlockAndNotifyAll() {
    RS_ASSERT(mImpl->mLocked);
    mImpl->mLocked = false;
    pthread_cond_broadcast(&mImpl->mCond);
    pthread_mutex_unlock(&mImpl->mMutex);
}

void ThreadSyncPoint::setWaitTimeout(int ms) {
    RS_ASSERT(mImpl->mLocked);
    if (ms < 0) {
        mImpl->mDeadline = timespec{0, 0};
        return;
    }
    // A wait on a condition variable: real time, never the test seam.
    mImpl->mDeadline = RealDeadline(ms).when();
    if (mImpl->mDeadline.tv_sec == 0)  // 0 means none; a boot-time edge
        mImpl->mDeadline.tv_sec = 1;
}

bool ThreadSyncPoint::unlockWaitLock() {
    RS_ASSERT(mImpl->mLocked);
    // The wait releases the mutex, so the flag must be down for another thread's lock() to pass
    // its assertion. It goes up again once the wait has the mutex back.
    mImpl->mLocked = false;
    int rc;
    if (mImpl->mDeadline.tv_sec != 0)
        rc = pthread_cond_timedwait(&mImpl->mCond, &mImpl->mMutex, &mImpl->mDeadline);
    else
        rc = pthread_cond_wait(&mImpl->mCond, &mImpl->mMutex);
    RS_ASSERT(!mImpl->mLocked);
    mImpl->mLocked = true;
    if (rc == 0)
        return true;
    RS_ASSERT_TEXT(rc == ETIMEDOUT, "rc==ETIMEDOUT");
    mImpl->mDeadline = timespec{0, 0};
    return false;
}

ThreadSyncPoint::ProducerLock::ProducerLock(ThreadSyncPoint& sp) : mLocked(false), mSync(sp) {
    lock();
}

ThreadSyncPoint::ProducerLock::~ProducerLock() {
    unlock();
}

void ThreadSyncPoint::ProducerLock::lock() {
    if (!mLocked) {
        mSync.lock();
        mLocked = true;
    }
}

void ThreadSyncPoint::ProducerLock::unlock() {
    if (mLocked) {
        // Lowered first so that a later unlock(), the destructor's included, neither signals nor
        // unlocks a second time.
        mLocked = false;
        mSync.unlockAndNotify();
    }
}
