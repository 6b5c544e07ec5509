#pragma once

#include <atomic>
#include <mutex>

// Whether a portal connection still answers: when bytes last moved on it
// (read or sent) and since when a thread has waited on it (for a reply, or
// for room to send). A link that a thread waits on while nothing moves has
// stopped answering; a slow one that still moves bytes has not. Times come
// from the clock seam. Any thread.
class LinkActivity {
public:
    LinkActivity();

    // The clock seam's monotonic clock in milliseconds.
    static long long nowMs();

    // Bytes were sent just now.
    void moved();
    // Bytes were read just now: the peer answers.
    void heard();
    // When bytes were last read, on the clock seam's monotonic clock in
    // milliseconds; 0: never.
    long long heardMs() const { return mHeardMs.load(std::memory_order_relaxed); }
    // How long a waiting thread has seen nothing move, in milliseconds; 0
    // while none waits.
    long long silentMs() const;
    // A wait for a reply of waitMs ran out just now: the portal did not
    // answer that request.
    void unanswered(long long waitMs);
    // When a wait last ran out (0: never) and how long it was.
    struct Unanswered {
        long long atMs = 0;
        long long waitMs = 0;
    };
    Unanswered lastUnanswered() const;

    // A thread waits on the link for its lifetime.
    class Waiting {
    public:
        explicit Waiting(LinkActivity& activity);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        LinkActivity& mActivity;
    };

private:
    std::atomic<long long> mMovedMs;  // 0: nothing yet
    std::atomic<long long> mHeardMs{0};
    mutable std::mutex mLock;  // mWaiters and mWaitSinceMs together, and mUnanswered
    int mWaiters = 0;
    long long mWaitSinceMs = 0;
    Unanswered mUnanswered;
};
