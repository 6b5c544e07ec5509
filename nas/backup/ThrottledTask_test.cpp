// The throttling task with the scheduler on the clock seam: the limit of the
// throttling stream always, inside a window only, lifted by a change inside
// an open window, and gone with rate 0.

#include "nas/backup/ThrottledTask.h"

#include <gtest/gtest.h>

#include "cloud/ThrottledOutputStream.h"
#include "db/DB.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/TaskScheduler.h"
#include "libmodules/tests/SchedFixture.h"

using namespace schedtest;

class ThrottledTaskTest : public SchedFixture {
protected:
    ThrottledTaskTest() : registry(db.get(), &loop), scheduler(db.get(), &registry) {
        rs_update_uptime(nullptr);
    }
    ~ThrottledTaskTest() override { rs_update_uptime(nullptr); }

    // Walks the clock to a local time, one scheduler tick a minute.
    void walkTo(const char* text) {
        int target = localTime(text);
        while (clock.now() < target) {
            clock.advance(std::min<long>(60, target - clock.now()));
            rs_update_uptime(nullptr);
            scheduler.IdleHandler();
        }
    }
    void tick() {
        clock.advance(1);
        rs_update_uptime(nullptr);
        scheduler.IdleHandler();
    }
    DataSet window(const char* start, const char* end) {
        DataSet w = db->construct("WindowSchedule");
        w.set("start", DataSet(start));
        w.set("end", DataSet(end));
        return w;
    }
    bool registered() { return db->get("/proc/schedtasks", nullptr, false).length() > 0; }

    ServiceDispatcher loop;
    BgTaskMgr registry;
    TaskScheduler scheduler;
    ThrottledOutputStream stream;
    ThrottledTask task{&stream, &scheduler};
};

TEST_F(ThrottledTaskTest, RateWithoutWindowHoldsFromTheNextTick) {
    task.modify(1000 / 8, DataSet::NullDataSet);
    EXPECT_FALSE(stream.isEnabled());
    tick();
    EXPECT_TRUE(stream.isEnabled());
    EXPECT_TRUE(task.isTaskRunning());
    walkTo("2026-04-17 10:00:00");
    EXPECT_TRUE(stream.isEnabled());

    task.modify(0, DataSet::NullDataSet);
    EXPECT_FALSE(stream.isEnabled());
    EXPECT_EQ(task.getTaskId(), -1);
    EXPECT_FALSE(registered());
    tick();
    EXPECT_FALSE(stream.isEnabled());
}

TEST_F(ThrottledTaskTest, WindowLimitsInsideItOnly) {
    // 10:00 UTC now.
    task.modify(125, window("12:00:00", "13:00:00"));
    EXPECT_TRUE(registered());
    walkTo("2026-04-15 11:59:00");
    EXPECT_FALSE(stream.isEnabled());
    walkTo("2026-04-15 12:01:00");
    EXPECT_TRUE(stream.isEnabled());
    walkTo("2026-04-15 12:59:00");
    EXPECT_TRUE(stream.isEnabled());
    walkTo("2026-04-15 13:01:00");
    EXPECT_FALSE(stream.isEnabled());
    walkTo("2026-04-16 11:59:00");
    EXPECT_FALSE(stream.isEnabled());
    walkTo("2026-04-16 12:01:00");
    EXPECT_TRUE(stream.isEnabled());

    // A change inside the open window lifts the limit until the scheduler
    // runs the task again, here in the same window; it ends with it.
    task.modify(250, window("12:00:00", "13:00:00"));
    EXPECT_FALSE(stream.isEnabled());
    walkTo("2026-04-16 12:59:00");
    EXPECT_TRUE(stream.isEnabled());
    EXPECT_EQ(task.getRate(), 250u);
    walkTo("2026-04-16 13:01:00");
    EXPECT_FALSE(stream.isEnabled());

    task.modify(0, DataSet::NullDataSet);
    EXPECT_FALSE(stream.isEnabled());
    EXPECT_FALSE(registered());
}

TEST_F(ThrottledTaskTest, DeletedTaskLeavesTheSchedulerAndTheLimitOff) {
    {
        ThrottledTask own(&stream, &scheduler);
        own.modify(10, DataSet::NullDataSet);
        tick();
        EXPECT_TRUE(stream.isEnabled());
    }
    EXPECT_FALSE(stream.isEnabled());
    EXPECT_FALSE(registered());
    tick();
}
