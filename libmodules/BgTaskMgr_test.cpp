/*
 * Exercises the task registry through the records it publishes, mostly read back from the database
 * under /proc/bgtasks. The fixture gives each test its own registry, tied to a test database and a
 * loop, and a clock that the tests move by hand to check elapsed times and the purge.
 * ReportingTasker plays the owner and shows when the registry asks for progress. The last test
 * ends a task from a second thread and runs the loop until the end arrives.
 */
#include "libmodules/BgTaskMgr.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/DataSet.h"
#include "libagent/MainLoopPoster.h"
#include "testsupport/BoundedLoop.h"
#include "testsupport/LogCapture.h"
#include "libmodules/tests/SchedFixture.h"

using namespace schedtest;

namespace {

// An owner that reports what the test sets and counts the questions.
class ReportingTasker : public BgTasker {
public:
    // Writes only the values a test has set; negative numbers and an empty description leave the
    // task's fields untouched.
    void queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override {
        ++asked;
        if (reportPercentage >= 0) percentage = reportPercentage;
        if (!reportDescription.empty()) description = reportDescription;
        if (reportStatus >= 0) status = static_cast<E_TaskRunningStatus>(reportStatus);
        (void)result;
    }
    int asked = 0;
    int reportPercentage = -1;
    int reportStatus = -1;
    std::string reportDescription;
};

class BgTaskMgrTest : public SchedFixture {
protected:
    // Constructing the registry makes it the current one, so owners destroyed during a test report
    // to it.
    BgTaskMgrTest() : registry(db.get(), &loop) {}
    ~BgTaskMgrTest() override { rs_update_uptime(nullptr); }

    DataSet read(const std::string& path) { return db->get(path, nullptr, false); }
    // The schema gives every record all its fields; absent ones are null.
    bool has(const std::string& path, const char* field) { return present(read(path), field); }
    // Takes a record already read, so that a check does not cause another read and with it another
    // question to the owner.
    static bool present(const DataSet& record, const char* field) {
        return record.get(field) != DataSet::NullDataSet;
    }

    // Must be declared before registry, which registers with the loop when built and unregisters
    // when destroyed. Members are destroyed in reverse order, so the loop outlives it.
    ServiceDispatcher loop;
    BgTaskMgr registry;
};

TEST_F(BgTaskMgrTest, TasksArePublishedWhileRunningAndAfterTheirEnd) {
    rs_update_uptime(nullptr);
    ReportingTasker owner;
    EXPECT_EQ(registry.startBgTask("Backup", &owner, TASK_RUNNING, 0), 1);
    EXPECT_EQ(registry.startBgTask("Restore", nullptr, TASK_NOT_STARTED, 0), 2);
    EXPECT_EQ(registry.startBgTask("Size", nullptr, TASK_RUNNING, 0), 3);
    EXPECT_EQ(BgTaskMgr::instance(), &registry);

    clock.advance(42);
    // Elapsed time is computed from the uptime, which has to be refreshed after the clock was
    // moved.
    rs_update_uptime(nullptr);
    owner.reportPercentage = 30;
    owner.reportDescription = "Scanning";
    // This read makes the registry ask the owner, which is how 30 and "Scanning" get into the
    // record.
    DataSet running = read("/proc/bgtasks/1");
    EXPECT_EQ(running.get("id").intValue(), 1);
    EXPECT_EQ(running.get("name").value(), "Backup");
    EXPECT_EQ(running.get("status").value(), "Running");
    EXPECT_EQ(running.get("startTime").value(), "2026-04-15T10:00:00");
    EXPECT_EQ(running.get("percentage").intValue(), 30);
    EXPECT_EQ(running.get("description").value(), "Scanning");
    EXPECT_EQ(running.get("elapsedTime").intValue(), 42);
    EXPECT_FALSE(present(running, "endTime"));
    EXPECT_EQ(read("/proc/bgtasks/2/status").value(), "NotStarted");
    // Task 2 has no owner and nobody set a percentage, so it is still at -1 and left out.
    EXPECT_FALSE(has("/proc/bgtasks/2", "percentage"));
    EXPECT_FALSE(has("/proc/bgtasks/2", "description"));

    // The whole list, each running task asked once.
    int askedBefore = owner.asked;
    DataSet all = read("/proc/bgtasks");
    ASSERT_EQ(all.length(), 3);
    EXPECT_EQ(all.get(2).get("name").value(), "Size");
    // Of the three tasks only the first has an owner, hence one more question for the whole list.
    EXPECT_EQ(owner.asked, askedBefore + 1);

    clock.advance(8);
    // 42 and 8 seconds after the start at 10:00:00 give the end time 10:00:50. The null result
    // becomes a DefaultTaskResult that holds the message.
    registry.endBgTask(1, TASK_COMPLETED, "Backup done", DataSet(), false);
    DataSet ended = read("/proc/bgtasks/1");
    EXPECT_EQ(ended.get("status").value(), "Completed");
    EXPECT_EQ(ended.get("endTime").value(), "2026-04-15T10:00:50");
    EXPECT_EQ(ended.get("description").value(), "Backup done");
    EXPECT_EQ(std::string(ended.get("result").getClass()), "DefaultTaskResult");
    EXPECT_EQ(ended.get("result/result").value(), "Backup done");
    EXPECT_FALSE(present(ended, "elapsedTime"));
    EXPECT_FALSE(present(ended, "percentage"));
    // An ended task is never asked again.
    askedBefore = owner.asked;
    read("/proc/bgtasks");
    EXPECT_EQ(owner.asked, askedBefore);

    // Ending again replaces the end.
    clock.advance(10);
    // The short form moves the end time to 10:01:00, ten seconds on, and leaves the status at
    // Completed.
    registry.endBgTask(1, true);
    EXPECT_EQ(read("/proc/bgtasks/1/endTime").value(), "2026-04-15T10:01:00");
    EXPECT_EQ(read("/proc/bgtasks/1/status").value(), "Completed");

    // Ids keep growing after the ends.
    EXPECT_EQ(registry.startBgTask("Next", nullptr, TASK_RUNNING, 0), 4);
}

TEST_F(BgTaskMgrTest, PathsThatNameNoTaskGiveNull) {
    registry.startBgTask("One", nullptr, TASK_RUNNING, 0);
    registry.startBgTask("Two", nullptr, TASK_RUNNING, 0);
    // Only ids 1 and 2 exist. The other paths are below the first id, not a number, unused,
    // negative, or too large for a 32-bit int.
    for (const char* path : {"/proc/bgtasks/0", "/proc/bgtasks/abc", "/proc/bgtasks/7",
                             "/proc/bgtasks/-1", "/proc/bgtasks/99999999999"}) {
        SCOPED_TRACE(path);
        // Asks the registry directly, so the null is its own answer and not one of the database
        // layer.
        EXPECT_EQ(registry.supply(path), DataSet::NullDataSet);
    }
    // Leading digits count; empty parts are dropped.
    EXPECT_EQ(registry.supply("/proc/bgtasks/2abc/name").value(), "Two");
    EXPECT_EQ(registry.supply("/proc/bgtasks//1//name").value(), "One");
    EXPECT_EQ(registry.GetTaskDataSet(5), DataSet::NullDataSet);
    // Operations on unknown ids change nothing.
    registry.endBgTask(9, TASK_FAILED, "x", DataSet(), true);
    registry.updateBgTask(9, TASK_FAILED, true);
    registry.unkeepBgTask(9);
    EXPECT_EQ(read("/proc/bgtasks").length(), 2);
}

TEST_F(BgTaskMgrTest, EndedTasksArePurgedAfterADayUnlessKept) {
    int plain = registry.startBgTask("Plain", nullptr, TASK_RUNNING, 0);
    int kept = registry.startBgTask("Kept", nullptr, TASK_RUNNING, 0);
    int busy = registry.startBgTask("Busy", nullptr, TASK_RUNNING, 0);
    registry.endBgTask(plain, TASK_COMPLETED, "", DataSet(), false);
    registry.endBgTask(kept, TASK_COMPLETED, "", DataSet(), true);

    // At an age of exactly 86399 seconds the ended task is still within the limit.
    clock.advance(86399);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 3);

    // One second later the unkept task goes. The kept one has the same age and stays, and the busy
    // one has not ended.
    clock.advance(1);
    registry.IdleHandler();
    DataSet left = read("/proc/bgtasks");
    ASSERT_EQ(left.length(), 2);
    EXPECT_EQ(left.get(0).get("id").intValue(), kept);
    EXPECT_EQ(left.get(1).get("id").intValue(), busy);

    // Released, the kept task goes at the next purge: it ended over a day ago.
    clock.advance(100000);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 2);
    // Releasing only clears the flag here: one ended task is far below the count limit, so it
    // takes the idle handler to remove it.
    registry.unkeepBgTask(kept);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 1);
    EXPECT_EQ(read("/proc/bgtasks/3/name").value(), "Busy");
}

// Runs far faster than the day-long purge (a soak, retries, restores asked
// for again and again): the list keeps a bounded number of ended records.
TEST_F(BgTaskMgrTest, EndedTasksStayBoundedWhenRunsComeFasterThanThePurge) {
    const int kRuns = 1000;
    int busy = registry.startBgTask("Busy", nullptr, TASK_RUNNING, 0);
    int kept = registry.startBgTask("Kept", nullptr, TASK_RUNNING, 0);
    registry.endBgTask(kept, TASK_COMPLETED, "", DataSet(), true);
    int last = 0;
    // Each round ends one task and every second round another, 1500 in all, without the clock
    // moving. The purge by age therefore plays no part, and only the count limit can hold the list
    // down.
    for (int i = 0; i < kRuns; ++i) {
        last = registry.startBgTask("Restore", nullptr, TASK_NOT_STARTED, 0);
        registry.endBgTask(last, TASK_COMPLETED, "Restore Completed", DataSet(), false);
        if (i % 2) registry.endBgTask(registry.startBgTask("Size", nullptr, TASK_RUNNING, 0), false);
    }
    DataSet all = read("/proc/bgtasks");
    // 200 ended tasks remain, and the running and the kept one come on top: 202.
    EXPECT_EQ(static_cast<size_t>(all.length()), BgTaskMgr::kMaxEndedTasks + 2);
    // The running and the kept task stay, the oldest ended ones went first.
    EXPECT_EQ(all.get(0).get("id").intValue(), busy);
    EXPECT_EQ(all.get(1).get("id").intValue(), kept);
    EXPECT_EQ(read("/proc/bgtasks/" + std::to_string(last) + "/description").value(), "Restore Completed");
    // Ids 1 and 2 went to the busy and the kept task, so 3 is the first of the repeated runs and
    // long dropped.
    EXPECT_EQ(read("/proc/bgtasks/3"), DataSet::NullDataSet);

    // A released task counts among the ended ones from then on.
    registry.unkeepBgTask(kept);
    EXPECT_EQ(static_cast<size_t>(read("/proc/bgtasks").length()), BgTaskMgr::kMaxEndedTasks + 1);
    EXPECT_EQ(read("/proc/bgtasks/" + std::to_string(kept)), DataSet::NullDataSet);
}

TEST_F(BgTaskMgrTest, TasksOfAnOwnerThatGoesEndWithStatusSeven) {
    std::unique_ptr<ReportingTasker> owner(new ReportingTasker);
    int ended = registry.startBgTask("Ended", owner.get(), TASK_RUNNING, 0);
    int running = registry.startBgTask("Running", owner.get(), TASK_RUNNING, 0);
    int other = registry.startBgTask("Other", nullptr, TASK_RUNNING, 0);
    registry.endBgTask(ended, TASK_COMPLETED, "fine", DataSet(), false);
    // The base class destructor reports to the registry, which ends the running task and clears
    // the owner pointer in both.
    owner.reset();

    DataSet gone = read("/proc/bgtasks/" + std::to_string(running));
    // "Stopped" is the schema's name for ordinal 7, TASK_OWNER_GONE.
    EXPECT_EQ(gone.get("status").value(), "Stopped");
    EXPECT_FALSE(present(gone, "description"));
    EXPECT_EQ(gone.get("result/result").value(), "");
    // A task that had ended before its owner went keeps its own status and description.
    EXPECT_EQ(read("/proc/bgtasks/" + std::to_string(ended) + "/status").value(), "Completed");
    EXPECT_EQ(read("/proc/bgtasks/" + std::to_string(ended) + "/description").value(), "fine");
    EXPECT_TRUE(has("/proc/bgtasks/" + std::to_string(other), "elapsedTime"));
    // The purge treats it like any ended task.
    clock.advance(86400);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 1);
}

TEST_F(BgTaskMgrTest, StatusUpdatesPropsAndErrors) {
    LogCapture log(1);
    ReportingTasker owner;
    // A has props 1 and B has 3, so mask 1 finds both, while C with 0 is never found. B is paused,
    // which leaves only A when startedOnly is set. No task has the bit of mask 4.
    int a = registry.startBgTask("A", &owner, TASK_RUNNING, 1);
    int b = registry.startBgTask("B", nullptr, TASK_RUNNING, 3);
    registry.startBgTask("C", nullptr, TASK_RUNNING, 0);
    registry.updateBgTask(b, TASK_PAUSED, true);
    EXPECT_EQ(registry.getTasksByProp(false, 1).length(), 2);
    EXPECT_EQ(registry.getTasksByProp(true, 1).length(), 1);
    EXPECT_EQ(registry.getTasksByProp(false, 4).length(), 0);
    EXPECT_EQ(owner.asked, 0);  // no refresh for these

    // The owner's answer becomes the task's status.
    owner.reportStatus = TASK_STOPPING;
    EXPECT_EQ(read("/proc/bgtasks/1/status").value(), "Stopping");

    DataSet result(DataSet::OBJECT, "DefaultTaskResult", nullptr, false);
    result.setAttribute("result", DataSet("own"));
    // A result that is not null is stored as given, in place of the default one, and TASK_FAILED
    // writes the error to the log.
    registry.endBgTask(a, TASK_FAILED, "disk full", result, false);
    EXPECT_TRUE(log.contains("Task 'A' ended with error - disk full"));
    EXPECT_EQ(read("/proc/bgtasks/1/result").get("result").value(), "own");
}

TEST_F(BgTaskMgrTest, AnEndFromAnotherThreadArrivesOnTheMainLoop) {
    // Declared before the worker that uses it, and the worker is joined below, so the poster
    // outlives every use.
    MainLoopPoster poster(&loop);
    int id = registry.startBgTask("Backup", nullptr, TASK_RUNNING, 0);

    class StopWhenEnded : public IdleServiceHandler {
    public:
        StopWhenEnded(ServiceDispatcher& l, BgTaskMgr& r, int i)
            : IdleServiceHandler(0), mLoop(l), mRegistry(r), mId(i) {}
        void IdleHandler() override {
            // The registry's own record has elapsedTime only while the task runs, so its absence
            // means the end has arrived. The record comes straight from the registry, without the
            // null fields that a database read adds.
            if (!mRegistry.GetTaskDataSet(mId).isExist("elapsedTime")) mLoop.Shutdown();
        }
        ServiceDispatcher& mLoop;
        BgTaskMgr& mRegistry;
        int mId;
    } stopper(loop, registry, id);
    loop.registerIdleHandler(&stopper);

    std::thread worker([&] {
        DataSet result(DataSet::OBJECT, "DefaultTaskResult", nullptr, false);
        result.setAttribute("result", DataSet("from the worker"));
        // The worker hands the result over with this call and must not use it afterwards.
        registry.postEndBgTask(poster, id, TASK_COMPLETED, "done", result, true);
    });
    // Bounds the run, so an end that never arrives shows up as a failed assertion and not as a
    // test that hangs.
    BoundedLoop bounded(loop, 20);
    bounded.run();
    // Joined before the assertion, which returns from the test when it fails; destroying a thread
    // that is still joinable would terminate the process.
    worker.join();
    // The handler is a local object, so the loop must let go of it before the test returns.
    loop.unregisterIdleHandler(&stopper);
    ASSERT_FALSE(bounded.timedOut());
    EXPECT_EQ(read("/proc/bgtasks/1/result").get("result").value(), "from the worker");
    EXPECT_EQ(read("/proc/bgtasks/1/status").value(), "Completed");
}

}  // namespace
