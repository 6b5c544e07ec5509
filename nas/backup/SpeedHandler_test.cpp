// The traffic ring and the speed sampler on the clock seam; the sampler
// stopped from another thread while the loop samples.

#include "nas/backup/SpeedHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/Clock.h"
#include "common/MainThread.h"
#include "common/Streams.h"
#include "libagent/MainLoopPoster.h"
#include "libagent/ServiceHandler.h"
#include "nas/backup/TrafficSamplesList.h"

namespace {

// Counts what it is given; the counter may be read from any thread.
class CountingStream : public OutputStream {
public:
    void write(char*, int len) override { mCount += static_cast<unsigned long long>(len); }
    void close() override {}
    unsigned long long getCounter() override { return mCount.load(); }
    void add(unsigned long long n) { mCount += n; }

private:
    std::atomic<unsigned long long> mCount{0};
};

}  // namespace

TEST(TrafficSamplesListTest, AveragesOverTheSpanFromTheOldestSample) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> samples;  // bytes, seconds after t
        int average;
    } cases[] = {
        {"none", {}, 0},
        {"one sample over six seconds", {{600, 0}}, 100},
        {"three", {{1000, 0}, {7000, 7}, {14000, 14}}, 1500},
        {"the oldest bytes lie before the span", {{999999, 0}, {700, 7}}, 100},
        {"a clock set back gives no span", {{100, 10}, {700, 3}}, 0},
    };
    const int t = 1700000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficSamplesList list;
        for (const auto& s : c.samples) list.enqueue({s.first, t + s.second});
        EXPECT_EQ(list.getAverage(), c.average);
    }

    // The eleventh sample replaces the oldest: nine byte counts over the
    // time from the second oldest to the newest.
    TrafficSamplesList list;
    for (int i = 0; i < 11; ++i) list.enqueue({i == 0 ? 1000000 : 700 * i, t + 7 * i});
    EXPECT_EQ(list.count(), 10);
    int sum = 0;
    for (int i = 2; i <= 10; ++i) sum += 700 * i;
    EXPECT_EQ(list.getAverage(), sum / (7 * 9));
    list.initialize();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.getAverage(), 0);
}

class SpeedHandlerTest : public ::testing::Test {
protected:
    SpeedHandlerTest() { rs_update_uptime(nullptr); }
    // Moves the wall clock and gives the handler its idle call.
    void tick(long seconds) {
        clock.advance(seconds);
        speed.IdleHandler();
    }

    ManualClock clock{1700000000};
    ScopedClock scopedClock{&clock};
    ScopedMainThread mainThread;
    ServiceDispatcher loop;
    MainLoopPoster poster{&loop};
    SpeedHandler speed{&loop, &poster};
    CountingStream stream;
};

TEST_F(SpeedHandlerTest, SamplesEverySevenSecondsAndNeverAfterTheClockWentBack) {
    stream.add(5000);  // sent before the start: the base of the span
    speed.IdleHandler();
    EXPECT_EQ(speed.getAverage(), 0);
    speed.start(&stream);
    speed.IdleHandler();  // the first call samples at once
    EXPECT_EQ(speed.getAverage(), 5000 / 6);
    stream.add(7000);
    for (int i = 0; i < 6; ++i) tick(1);  // six seconds: no sample
    EXPECT_EQ(speed.getAverage(), 5000 / 6);
    tick(1);
    EXPECT_EQ(speed.getAverage(), 1000);

    // The clock set back an hour: nothing until it has passed the last
    // sample by more than six seconds.
    stream.add(7000);
    clock.setWall(clock.now() - 3600);
    for (int i = 0; i < 3606; ++i) speed.IdleHandler(), clock.setWall(clock.now() + 1);
    EXPECT_EQ(speed.getAverage(), 1000);
    tick(1);
    EXPECT_EQ(speed.getAverage(), 1000);  // 14000 over 14 s

    speed.initialize();
    EXPECT_EQ(speed.getAverage(), 0);
    speed.stop();
    EXPECT_FALSE(speed.isSampling());
    stream.add(100);
    tick(10);
    EXPECT_EQ(speed.getAverage(), 0);
}

// The loop samples on this thread while a run's thread stops the sampler;
// the removal from the loop comes back through the poster.
TEST_F(SpeedHandlerTest, StopFromAnotherThreadWhileTheLoopSamples) {
    for (int round = 0; round < 20; ++round) {
        speed.start(&stream);
        std::atomic<bool> stopped{false};
        std::thread run([&] {
            for (int i = 0; i < 50; ++i) stream.add(100), (void)speed.getAverage();
            speed.stop();
            speed.initialize();
            stopped = true;
        });
        for (int i = 0; i < 100000 && !stopped.load(); ++i) {
            clock.advance(7);
            speed.IdleHandler();
        }
        run.join();
        EXPECT_FALSE(speed.isSampling());
        // The posted removal runs on this thread's loop, before this job.
        poster.post("end of round", [this] { loop.Shutdown(); });
        loop.Restart();
        loop.Run();
        speed.IdleHandler();
        EXPECT_EQ(speed.getAverage(), 0);
    }
}
