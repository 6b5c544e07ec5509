/*
 * Runs DummyIPHelper on a real ServiceDispatcher to check when its listeners are told.
 * Registration only queues a notification, runTurns lets the loop deliver it, and destroying the
 * helper first must cancel it.
 */
#include "libagent/DummyIPHelper.h"

#include "testsupport/LoopTicker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Listener : public NetStatusListener {
public:
    void networkStatusChange(const NetStatus& status) override {
        ups.push_back(*reinterpret_cast<const unsigned char*>(&status) != 0);
    }
    std::vector<bool> ups;
};

// Runs the loop for a given number of turns; the ticker keeps select() from
// waiting a second for an idle pass in each.
void runTurns(ServiceDispatcher& loop, int n) {
    // Static because the lambda below captures nothing and can still reach them; each call sets
    // both anew.
    static int left;
    static ServiceDispatcher* sLoop;
    left = n;
    sLoop = &loop;
    LoopTicker ticker(&loop);
    // For n = 1 the first call finds 1 and lets the loop go on, the second finds 0 and shuts it
    // down.
    loop.setAuxLoopFunction([] {
        if (left-- <= 0) sLoop->Shutdown();
    });
    loop.Run();
    loop.setAuxLoopFunction(nullptr);
}

TEST(DummyIPHelperTest, EachListenerHearsOnceThatTheNetworkIsUp) {
    ServiceDispatcher loop;
    DummyIPHelper helper(&loop);
    Listener a, b;
    helper.registerNetStatListener(&a);
    helper.registerNetStatListener(&b);
    EXPECT_TRUE(a.ups.empty());  // never from inside the registration
    runTurns(loop, 1);
    EXPECT_EQ(a.ups, std::vector<bool>{true});
    EXPECT_EQ(b.ups, std::vector<bool>{true});

    sockaddr_storage to = {};
    // An arbitrary marker that shows getBestRoute leaves type untouched.
    RouteType type = static_cast<RouteType>(7);
    EXPECT_EQ(helper.getBestRoute(to, type), 0);
    EXPECT_EQ(type, static_cast<RouteType>(7));
}

TEST(DummyIPHelperTest, DestroyedHelperTellsNobody) {
    ServiceDispatcher loop;
    Listener a;
    {
        DummyIPHelper helper(&loop);
        helper.registerNetStatListener(&a);
    }
    runTurns(loop, 1);
    EXPECT_TRUE(a.ups.empty());
}

}  // namespace
