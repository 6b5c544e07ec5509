// The sending side of a portal link's activity: a send that waits on the
// peer is a wait on the link until it is through.

#include "nas/portal/SSLStreamWrappers.h"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "testsupport/Deadline.h"

namespace {

// Takes each write once let go: a peer whose window is full.
class BlockedPeer : public OutputStream {
public:
    void write(char*, int) override {
        entered.set_value();
        mLetGo.get_future().wait();
    }
    void close() override {}
    std::promise<void> entered;
    void letGo() { mLetGo.set_value(); }

private:
    std::promise<void> mLetGo;
};

}  // namespace

TEST(SSLOutputStreamWrapperTest, ASendThatWaitsOnThePeerIsSilenceUntilItIsThrough) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    std::mutex connection;
    LinkActivity activity;
    BlockedPeer peer;
    std::future<void> entered = peer.entered.get_future();
    SSLOutputStreamWrapper out(&connection, &activity);
    {
        std::lock_guard<std::mutex> lock(connection);
        out.setOutputStream(&peer);
    }
    std::thread sender([&] {
        char bytes[] = "chunk";
        out.write(bytes, 5);
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    clock.advance(120);
    EXPECT_EQ(activity.silentMs(), 120000);
    peer.letGo();
    sender.join();
    // Through: nothing waits, and what went counts as moving.
    EXPECT_EQ(activity.silentMs(), 0);
}
