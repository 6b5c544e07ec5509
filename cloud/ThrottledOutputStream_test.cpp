#include "cloud/ThrottledOutputStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Clock.h"
#include "common/Exception.h"

namespace {

// A manual clock that notes every sleep.
class RecordingClock : public ManualClock {
public:
    void sleepMs(unsigned ms) override {
        sleeps.push_back(ms);
        advanceMs(ms);
    }
    std::vector<unsigned> sleeps;
};

// Notes each piece with the time it arrived.
class Recorder : public OutputStream {
public:
    void write(char* data, int n) override {
        pieces.push_back(n);
        data_.append(data, n);
        if (onWrite) onWrite();
    }
    void close() override {}
    void flush() override { ++flushes; }
    std::vector<int> pieces;
    std::string data_;
    int flushes = 0;
    std::function<void()> onWrite;
};

class ThrottleTest : public ::testing::Test {
protected:
    RecordingClock clock;
    ScopedClock scoped{&clock};
    Recorder next;
    ThrottledOutputStream throttle;
    std::string data = cloudtest::randomBytes(100000, 1);

    void SetUp() override { throttle.setOutputStream(&next); }
    void writeAll() { throttle.write(&data[0], static_cast<int>(data.size())); }
};

TEST_F(ThrottleTest, NoLimitPassesStraightThrough) {
    EXPECT_FALSE(throttle.isEnabled());
    writeAll();
    EXPECT_EQ(next.pieces, std::vector<int>{100000});
    EXPECT_TRUE(clock.sleeps.empty());
    throttle.write(&data[0], 0);
    EXPECT_EQ(next.pieces.size(), 1u);
    throttle.flush();
    EXPECT_EQ(next.flushes, 1);
}

TEST_F(ThrottleTest, HundredKilobytesPerSecond) {
    throttle.enable(100);
    EXPECT_TRUE(throttle.isEnabled());
    writeAll();
    EXPECT_EQ(throttle.getRate(), 100u);
    std::vector<int> expected(9, 10240);
    expected.push_back(7840);
    EXPECT_EQ(next.pieces, expected);
    EXPECT_EQ(next.data_, data);
    // The first piece goes at once on a full 50 ms credit of 5,000 bytes;
    // each later one waits until the debt of the one before is repaid.
    ASSERT_EQ(clock.sleeps.size(), 9u);
    EXPECT_EQ(clock.sleeps[0], 53u);   // 5,240 bytes owed at 100 bytes/ms
    EXPECT_EQ(clock.sleeps[1], 102u);  // 10,180 owed after 53 ms of refill
    for (unsigned s : clock.sleeps) {
        EXPECT_GE(s, 53u);
        EXPECT_LE(s, 104u);
    }
    unsigned total = std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), 0u);
    // Nine pieces less the first credit, 87,160 bytes at 100 bytes/ms, each
    // wait rounded up to the next millisecond.
    EXPECT_GE(total, 872u);
    EXPECT_LE(total, 881u);
}

TEST_F(ThrottleTest, PieceSizeFollowsTheRate) {
    throttle.enable(1000);
    writeAll();
    EXPECT_EQ(next.pieces, (std::vector<int>{50000, 50000}));
    EXPECT_TRUE(clock.sleeps.empty());  // the full credit covered the first
    throttle.write(&data[0], 1);
    EXPECT_EQ(clock.sleeps, std::vector<unsigned>{51});

    // A rate whose 50 ms exceed 32 bits when multiplied out.
    next.pieces.clear();
    throttle.enable(200000);
    std::string big(25 * 1000 * 1000, 'x');
    throttle.write(&big[0], static_cast<int>(big.size()));
    EXPECT_EQ(next.pieces, (std::vector<int>{10000000, 10000000, 5000000}));
}

TEST_F(ThrottleTest, DisableTakesEffectAtTheNextPiece) {
    throttle.enable(100);
    next.onWrite = [this] { throttle.disable(); };
    writeAll();
    EXPECT_EQ(next.pieces, (std::vector<int>{10240, 89760}));
    EXPECT_FALSE(throttle.isEnabled());
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(ThrottleTest, RateSwitchedFromAnotherThread) {
    // The main thread switches windows while the backup thread writes.
    std::atomic<bool> done{false};
    std::thread windows([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            if (i % 2) throttle.enable(100 + i);
            else throttle.disable();
            (void)throttle.getRate();
        }
    });
    for (int i = 0; i < 20; ++i) writeAll();
    done = true;
    windows.join();
    int total = std::accumulate(next.pieces.begin(), next.pieces.end(), 0);
    EXPECT_EQ(total, 20 * 100000);
    EXPECT_EQ(next.data_.substr(0, 100000), data);
}

TEST(ThrottleNoNextTest, WriteWithoutAStreamFails) {
    ThrottledOutputStream throttle;
    char c = 'x';
    EXPECT_THROW(throttle.write(&c, 1), IOException);
    throttle.close();
}

}  // namespace
