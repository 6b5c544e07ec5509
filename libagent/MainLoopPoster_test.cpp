/*
 * Checks the hand-over of jobs to the loop thread with real threads and a real dispatcher. Each
 * test posts jobs first or concurrently, then runs the loop on its own thread until a job calls
 * Shutdown(); the last one never runs the loop. The bounded loop reports a timeout if that job
 * does not come.
 */
#include "libagent/MainLoopPoster.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libagent/tests/BoundedLoop.h"
#include "libagent/tests/LogCapture.h"

namespace {

TEST(MainLoopPosterTest, JobsFromManyThreadsRunOnTheLoopThreadInPostingOrder) {
    ServiceDispatcher d;
    MainLoopPoster poster(&d);
    const int kThreads = 4, kJobs = 250;
    pthread_t loopThread = pthread_self();
    // One list per worker, because order is only promised among the posts of one thread; jobs of
    // different workers may interleave freely.
    std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
    int total = 0;
    bool offThread = false;

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i)
                ASSERT_TRUE(poster.post("count", [&, t, i] {
                    offThread |= !pthread_equal(pthread_self(), loopThread);
                    seen[t].push_back(i);
                    // A plain int is enough, as every job runs on the loop thread. The 1000th job
                    // (4 times 250) ends the loop.
                    if (++total == kThreads * kJobs)
                        d.Shutdown();
                }));
        });
    }
    BoundedLoop loop(d, 30);
    loop.run();
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(loop.timedOut());
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

// The main thread joins a worker that posts its end: posting must not wait
// for the main loop, or this would hang.
TEST(MainLoopPosterTest, AWorkerPostsWhileTheMainThreadJoinsIt) {
    ServiceDispatcher d;
    MainLoopPoster poster(&d);
    bool ended = false;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            poster.post("progress", [] {});
        poster.post("end of run", [&] {
            ended = true;
            d.Shutdown();
        });
    });
    worker.join();  // the loop is not running: nothing drains the queue now
    EXPECT_FALSE(ended);
    BoundedLoop loop(d, 30);
    loop.run();
    EXPECT_FALSE(loop.timedOut());
    EXPECT_TRUE(ended);
}

TEST(MainLoopPosterTest, AThrowingJobIsLoggedAndTheNextOnesStillRun) {
    LogCapture log;
    ServiceDispatcher d;
    MainLoopPoster poster(&d);
    bool after = false;
    poster.post("backup end", [] { throw std::runtime_error("disk gone"); });
    // An int is no std::exception and has no text to log, so this takes the other path, "exception
    // of unknown type".
    poster.post("unknown", [] { throw 42; });
    poster.post("after", [&] {
        after = true;
        d.Shutdown();
    });
    BoundedLoop loop(d, 30);
    loop.run();
    EXPECT_TRUE(after);
    EXPECT_TRUE(log.contains("MainLoopPoster - backup end exception disk gone"));
    EXPECT_TRUE(log.contains("MainLoopPoster - unknown exception of unknown type"));
}

TEST(MainLoopPosterTest, AJobMayPostAnother) {
    ServiceDispatcher d;
    MainLoopPoster poster(&d);
    int step = 0;
    poster.post("first", [&] {
        step = 1;
        // Posts from inside a running job. The queue's mutex is not recursive, so this would
        // deadlock if jobs ran with it held.
        poster.post("second", [&] {
            step = 2;
            d.Shutdown();
        });
    });
    BoundedLoop loop(d, 30);
    loop.run();
    EXPECT_FALSE(loop.timedOut());
    EXPECT_EQ(step, 2);
}

TEST(MainLoopPosterTest, JobsLeftAtDestructionAreDroppedUnrun) {
    ServiceDispatcher d;
    // The job captures the pointer by value, so the use count is 2 while the job is queued. Back
    // at 1, it shows that the job was destroyed, and the value 0 that it never ran.
    auto counter = std::make_shared<int>(0);
    {
        MainLoopPoster poster(&d);
        poster.post("never", [counter] { ++*counter; });
    }
    EXPECT_EQ(*counter, 0);
    EXPECT_EQ(counter.use_count(), 1);  // the job's copy went with the poster
}

}  // namespace
