#include "libmodules/TaskScheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libagent/MainLoopPoster.h"
#include "testsupport/LogCapture.h"
#include "libmodules/TimeObserver.h"
#include "libmodules/tests/SchedFixture.h"

using namespace schedtest;

namespace {

// A job that is its own progress reporter; counts its calls.
class Job : public Task, public BgTasker {
public:
    ~Job() override {
        if (deleted) ++*deleted;
    }
    void RunTask() override {
        ++runs;
        ranAt = static_cast<int>(Clock::get().now());
        starts.push_back(zonedText(ranAt));
        running = staysRunning;
    }
    void TermTask() override {
        ++terms;
        termedAt = static_cast<int>(Clock::get().now());
        ends.push_back(zonedText(termedAt));
        running = false;
    }
    void queryBgTask(int, int& percentage, E_TaskRunningStatus&, std::string& description,
                     DataSet&) override {
        percentage = 50;
        description = "working";
    }

    int runs = 0;
    int terms = 0;
    int ranAt = 0;  // the wall clock at the last run and termination
    int termedAt = 0;
    bool staysRunning = true;
    int* deleted = nullptr;
    std::vector<std::string> starts, ends;  // each run's and termination's time, with offset
};

// Runs the real loop while the manual clock moves a step a turn: an always
// writable pipe end makes every other turn this handler's, which moves the
// clock, and the turn after it runs the idle handlers that are due.
//
// A loop that was shut down stays down, so each run is a loop of its own
// made for it, to which the idle handlers under test move from their home
// loop for the run, unless the run is asked to use the home loop itself.
class LoopDriver : public EventHandler {
public:
    LoopDriver(ServiceDispatcher& home, ManualClock& clock) : mHome(home), mClock(clock) {
        if (pipe2(mPipe, O_CLOEXEC) == 0) setSocket(mPipe[1]);
        setSelectType(2);
    }
    ~LoopDriver() override {
        close(mPipe[0]);
        close(mPipe[1]);
    }

    void drive(IdleServiceHandler* h) {
        mIdles.push_back(h);
        mHome.registerIdleHandler(h);
    }

    // Until done() holds or `seconds` of clock time have passed (negative:
    // no such end), at most a minute of real time; done()'s answer.
    bool runUntil(std::function<bool()> done, long seconds, long step = 30, bool onHome = false) {
        mDone = done;
        mLeft = seconds;
        mEndless = seconds < 0;
        mStep = step;
        mDeadline.reset(new RealDeadline(60000));
        std::unique_ptr<ServiceDispatcher> own(onHome ? nullptr : new ServiceDispatcher);
        ServiceDispatcher& loop = onHome ? mHome : *own;
        mLoop = &loop;
        if (!onHome) move(mHome, loop);
        loop.registerSocketHandler(this);
        loop.Run();
        loop.unregisterSocketHandler(this);
        if (!onHome) move(loop, mHome);
        EXPECT_FALSE(mDeadline->expired()) << "the loop ran out of real time";
        return mDone();
    }

    void handleEvents() override {
        if (mDone() || (mLeft <= 0 && !mEndless) || mDeadline->expired()) {
            mLoop->Shutdown();
            return;
        }
        mClock.advance(mStep);
        mLeft -= mStep;
    }

private:
    void move(ServiceDispatcher& from, ServiceDispatcher& to) {
        for (IdleServiceHandler* h : mIdles) {
            from.unregisterIdleHandler(h);
            to.registerIdleHandler(h);
        }
    }

    ServiceDispatcher& mHome;
    ServiceDispatcher* mLoop = nullptr;
    ManualClock& mClock;
    int mPipe[2] = {-1, -1};
    std::vector<IdleServiceHandler*> mIdles;
    std::function<bool()> mDone;
    long mLeft = 0;
    bool mEndless = false;
    long mStep = 30;
    std::unique_ptr<RealDeadline> mDeadline;
};

TaskSchedule dailyAt(int hour, int minute) {
    TaskSchedule s;
    s.mode = SCHEDULE_DAILY;
    s.hour = hour;
    s.minute = minute;
    for (unsigned char& d : s.days) d = 1;
    return s;
}

TaskSchedule everyMinutes(int minutes, int lastRun) {
    TaskSchedule s;
    s.mode = SCHEDULE_INTERVAL;
    s.intervalMinutes = minutes;
    s.lastRun = lastRun;
    return s;
}

class TaskSchedulerTest : public SchedFixture {
protected:
    TaskSchedulerTest() : registry(db.get(), &loop), scheduler(db.get(), &registry), driver(loop, clock) {
        rs_update_uptime(nullptr);
        driver.drive(&scheduler);
    }
    ~TaskSchedulerTest() override { rs_update_uptime(nullptr); }

    DataSet read(const std::string& path) { return db->get(path, nullptr, false); }
    std::string text(const std::string& path) {
        DataSet value = read(path);
        return value == DataSet::NullDataSet ? "null" : value.value();
    }
    int now() { return static_cast<int>(clock.now()); }
    std::string nowText() { return localText(now()); }

    // A step of the clock into a window, then back after the window's run,
    // with the loop moving the clocks `step` seconds a turn: a step of 1 lets
    // the scheduler's one-second tick meet the clock step before the watch's
    // thirty-second one; a step of 30 brings the watch's tick first.
    void stepIntoWindowAndBack(long step) {
        Job job;
        TaskSchedule s;
        s.mode = SCHEDULE_WINDOW;
        s.windowStart = 10 * 3600 + 30 * 60;
        s.windowEnd = 11 * 3600;
        s.termOnEnd = 1;
        for (unsigned char& d : s.days) d = 1;
        int id = scheduler.registerTask("Backup", "Backup", &job, s, &job, true);
        TimeObserver observer(&loop, &scheduler);
        driver.drive(&observer);
        LogCapture log;
        driver.runUntil([] { return false; }, 60, step);
        EXPECT_EQ(log.count("Assuming time change"), 0) << "passing time is no step";

        // Into the open window: the job starts at the time shown once the
        // loop has turned, and ends with the window.
        setNow("2026-04-15 10:45:00");
        int shown = 0;
        ASSERT_TRUE(driver.runUntil(
            [&] {
                if (job.runs == 0) shown = scheduler.getNextRunTime(id);
                return job.runs == 1;
            },
            60, step));
        EXPECT_EQ(log.count("Assuming time change"), 1);
        EXPECT_GE(job.ranAt, shown) << localText(shown);
        EXPECT_LT(job.ranAt, shown + step) << localText(shown);
        EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T10:30:00");
        ASSERT_TRUE(driver.runUntil([&] { return job.terms == 1; }, 3600, step));
        EXPECT_GE(job.termedAt, localTime("2026-04-15 11:00:00")) << localText(job.termedAt);
        EXPECT_LT(job.termedAt, localTime("2026-04-15 11:00:00") + step) << localText(job.termedAt);
        scheduler.endTask(id, TASK_COMPLETED, "", DataSet());

        // Back before the window that ran: not again today.
        setNow("2026-04-15 10:15:00");
        EXPECT_FALSE(driver.runUntil([&] { return job.runs == 2; }, 1800, step));
        EXPECT_EQ(log.count("Assuming time change"), 2);
        EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T10:30:00");
        scheduler.unregisterTask(&job);
    }

    ServiceDispatcher loop;
    BgTaskMgr registry;
    TaskScheduler scheduler;
    LoopDriver driver;
};

// 2026-04-15 10:00:00 UTC to begin with.
TEST_F(TaskSchedulerTest, DailyJobRunsEachDayAsABackgroundTask) {
    Job job;
    TaskSchedule s = dailyAt(10, 5);
    int id = scheduler.registerTask("Backup", "Backup", &job, s, &job, true);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-15T10:05:00");
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "NotStarted");
    EXPECT_EQ(text("/proc/schedtasks/1/type"), "Backup");
    EXPECT_EQ(text("/proc/schedtasks/1/running"), "false");
    EXPECT_EQ(text("/proc/schedtasks/1/nextTermTime"), "null");

    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 1; }, 3600));
    EXPECT_GE(now(), localTime("2026-04-15 10:05:00"));
    EXPECT_LE(now(), localTime("2026-04-15 10:05:30"));
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T10:05:00");
    DataSet run = read("/proc/bgtasks/1");
    EXPECT_EQ(run.get("name").value(), "Backup");
    EXPECT_EQ(run.get("status").value(), "Running");
    EXPECT_EQ(run.get("percentage").intValue(), 50);
    DataSet entry = read("/proc/schedtasks/1");
    EXPECT_EQ(entry.get("status").value(), "Running");
    EXPECT_EQ(entry.get("description").value(), "working");
    EXPECT_EQ(entry.get("running").value(), "true");
    EXPECT_EQ(entry.get("paused").value(), "false");

    // Still running at the next start: the calendar job misses that run.
    ASSERT_FALSE(driver.runUntil([&] { return job.runs == 2; }, 86400));
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-17T10:05:00");

    scheduler.endTask(id, TASK_COMPLETED, "Backup done", DataSet());
    EXPECT_FALSE(job.isTaskRunning());
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Completed");
    EXPECT_EQ(text("/proc/schedtasks/1/description"), "Backup done");
    EXPECT_EQ(text("/proc/schedtasks/1/endTime"), nowText().replace(10, 1, "T"));
    // The last run stays while the job is registered.
    clock.advance(3 * 86400);
    registry.IdleHandler();
    EXPECT_EQ(text("/proc/bgtasks/1/status"), "Completed");

    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 2; }, 86400));
    EXPECT_EQ(read("/proc/bgtasks").length(), 2);
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Running");
    // The previous run's task is let go: the purge takes it a day later.
    clock.advance(86400);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 1);
    EXPECT_EQ(text("/proc/bgtasks/2/status"), "Running");
}

TEST_F(TaskSchedulerTest, DisabledJobMovesOnWithoutRunning) {
    Job job;
    TaskSchedule s = dailyAt(10, 5);
    job.DisableTask();
    scheduler.registerTask("Backup", "Backup", &job, s, nullptr, true);
    EXPECT_EQ(text("/proc/schedtasks/1/paused"), "true");
    driver.runUntil([] { return false; }, 86400, 60);
    EXPECT_EQ(job.runs, 0);
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T10:05:00");
    EXPECT_EQ(read("/proc/bgtasks").length(), 0);
}

TEST_F(TaskSchedulerTest, OverrunningIntervalJobIsPushedBack) {
    Job job;
    // The last run was nine minutes ago: the next is due in one.
    TaskSchedule s = everyMinutes(10, now() - 540);
    int id = scheduler.registerTask("Sync", "Interval", &job, s, nullptr, true);
    EXPECT_EQ(scheduler.getNextRunTime(id), now() + 60);

    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 1; }, 600));
    EXPECT_EQ(scheduler.getNextRunTime(id), now() + 600);

    // Due while still running: looked at again a minute later, repeatedly.
    driver.runUntil([] { return false; }, 900);
    EXPECT_EQ(job.runs, 1);
    int wait = scheduler.getNextRunTime(id) - now();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 60);

    // The next interval counts from the end of the run.
    scheduler.endTask(&job, TASK_COMPLETED, "", DataSet());
    EXPECT_EQ(scheduler.getNextRunTime(id), now() + 600);
    EXPECT_FALSE(driver.runUntil([&] { return job.runs == 2; }, 570));
    EXPECT_TRUE(driver.runUntil([&] { return job.runs == 2; }, 60));
}

TEST_F(TaskSchedulerTest, TriggerEndsThePreviousRun) {
    Job job;
    TaskSchedule s = dailyAt(3, 0);
    int id = scheduler.registerTask("Backup", "Backup", &job, s, &job, true);
    scheduler.triggerTaskById(id, 0);
    EXPECT_EQ(scheduler.getNextRunTime(id), now());
    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 1; }, 60));
    // Once started, the calendar holds again.
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T03:00:00");
    scheduler.endTask(id, TASK_FAILED, "no network", DataSet());
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Failed");

    // A manual start with no delay lets the last run go at once.
    scheduler.triggerTaskById(id, 0);
    EXPECT_EQ(text("/proc/schedtasks/1/startTime"), "null");
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Failed");
    clock.advance(86400);
    registry.IdleHandler();
    EXPECT_EQ(read("/proc/bgtasks").length(), 0);

    // triggerTask starts a due job before it returns.
    job.staysRunning = false;
    scheduler.triggerTask(&job, 0);
    EXPECT_EQ(job.runs, 2);
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Running");

    // A delayed trigger is a relative start.
    scheduler.triggerTaskNow(&job, 600);
    EXPECT_EQ(scheduler.getNextRunTime(id), now() + 600);
    scheduler.updateTaskRunTimes(-3600);
    EXPECT_EQ(scheduler.getNextRunTime(id), now() + 600 - 3600);
}

TEST_F(TaskSchedulerTest, WindowJobEndsWithItsWindow) {
    Job job;
    TaskSchedule s;
    s.mode = SCHEDULE_WINDOW;
    s.windowStart = 10 * 3600 + 30 * 60;
    s.windowEnd = 11 * 3600;
    s.termOnEnd = 1;
    for (unsigned char& d : s.days) d = 1;
    int id = scheduler.registerTask("Throttle", "ThrottledTask", &job, s, nullptr, true);
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-15T10:30:00");
    EXPECT_EQ(text("/proc/schedtasks/1/nextTermTime"), "2026-04-15T11:00:00");

    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 1; }, 3600));
    EXPECT_EQ(text("/proc/schedtasks/1/nextStartTime"), "2026-04-16T10:30:00");
    EXPECT_EQ(text("/proc/schedtasks/1/nextTermTime"), "2026-04-15T11:00:00");
    ASSERT_TRUE(driver.runUntil([&] { return job.terms == 1; }, 3600));
    EXPECT_EQ(nowText(), "2026-04-15 11:00:00");
    scheduler.endTask(id, TASK_COMPLETED, "", DataSet());

    // The next day's run ends with the next day's window.
    ASSERT_TRUE(driver.runUntil([&] { return job.runs == 2; }, 86400));
    EXPECT_EQ(text("/proc/schedtasks/1/nextTermTime"), "2026-04-16T11:00:00");
}

// Days of Berlin's changes walked a minute a turn, each run ended when its
// window closes: a daily window of 02:30-03:30 runs at its clock time on
// every day, once on the day whose 02:30 occurs twice and from the gap's end
// on the day that has none; a daily and an hourly job likewise. A window
// wholly inside the gap (02:10-02:50) starts at the gap's end, and its run
// ends at once, at its end as placed on that day: not at the next day's.
TEST_F(TaskSchedulerTest, JobsKeepTheirClockTimesAcrossDaylightSavingChanges) {
    auto windowOf = [](int start, int end) {
        TaskSchedule s;
        s.mode = SCHEDULE_WINDOW;
        s.windowStart = start;
        s.windowEnd = end;
        s.termOnEnd = 1;
        for (unsigned char& d : s.days) d = 1;
        return s;
    };
    auto window = [&] { return windowOf(2 * 3600 + 1800, 3 * 3600 + 1800); };
    auto inTheGap = [&] { return windowOf(2 * 3600 + 600, 2 * 3600 + 3000); };
    auto hourly = [] {
        TaskSchedule s;
        s.mode = SCHEDULE_HOURLY;
        s.minute = 30;
        return s;
    };
    struct Case {
        const char* name;
        const char* fromUtc;
        long seconds;
        std::function<TaskSchedule()> make;
        std::vector<std::string> starts, ends;
    } cases[] = {
        {"window, autumn", "2027-10-29 08:00:00", 4 * 86400, window,
         {"2027-10-30 02:30:00 +0200", "2027-10-31 02:30:00 +0200", "2027-11-01 02:30:00 +0100",
          "2027-11-02 02:30:00 +0100"},
         {"2027-10-30 03:30:00 +0200", "2027-10-31 03:30:00 +0100", "2027-11-01 03:30:00 +0100",
          "2027-11-02 03:30:00 +0100"}},
        {"window, spring", "2027-03-26 08:00:00", 4 * 86400, window,
         {"2027-03-27 02:30:00 +0100", "2027-03-28 03:00:00 +0200", "2027-03-29 02:30:00 +0200",
          "2027-03-30 02:30:00 +0200"},
         {"2027-03-27 03:30:00 +0100", "2027-03-28 03:30:00 +0200", "2027-03-29 03:30:00 +0200",
          "2027-03-30 03:30:00 +0200"}},
        {"window in the gap, spring", "2027-03-26 08:00:00", 4 * 86400, inTheGap,
         {"2027-03-27 02:10:00 +0100", "2027-03-28 03:00:00 +0200", "2027-03-29 02:10:00 +0200",
          "2027-03-30 02:10:00 +0200"},
         // Ended at the first tick after its start: a minute on in this walk.
         {"2027-03-27 02:50:00 +0100", "2027-03-28 03:01:00 +0200", "2027-03-29 02:50:00 +0200",
          "2027-03-30 02:50:00 +0200"}},
        {"daily, autumn", "2027-10-29 08:00:00", 4 * 86400, [] { return dailyAt(2, 30); },
         {"2027-10-30 02:30:00 +0200", "2027-10-31 02:30:00 +0200", "2027-11-01 02:30:00 +0100",
          "2027-11-02 02:30:00 +0100"},
         {}},
        {"daily, spring", "2027-03-26 08:00:00", 4 * 86400, [] { return dailyAt(2, 30); },
         {"2027-03-27 02:30:00 +0100", "2027-03-28 03:00:00 +0200", "2027-03-29 02:30:00 +0200",
          "2027-03-30 02:30:00 +0200"},
         {}},
        {"hourly, autumn", "2027-10-30 23:50:00", 4 * 3600, hourly,
         {"2027-10-31 02:30:00 +0200", "2027-10-31 02:30:00 +0100", "2027-10-31 03:30:00 +0100",
          "2027-10-31 04:30:00 +0100"},
         {}},
        {"hourly, spring", "2027-03-27 23:50:00", 3 * 3600, hourly,
         {"2027-03-28 01:30:00 +0100", "2027-03-28 03:30:00 +0200", "2027-03-28 04:30:00 +0200"},
         {}},
    };
    tz.set("Europe/Berlin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setWall(utcTime(c.fromUtc));
        Job job;
        job.staysRunning = c.make().mode == SCHEDULE_WINDOW;
        TaskSchedule s = c.make();
        int id = scheduler.registerTask("Backup", "Backup", &job, s, &job, true);
        size_t ended = 0;
        driver.runUntil(
            [&] {
                // A window run is over when its window closes.
                if (job.ends.size() > ended) {
                    ended = job.ends.size();
                    scheduler.endTask(id, TASK_COMPLETED, "", DataSet());
                }
                return false;
            },
            c.seconds, 60);
        EXPECT_EQ(job.starts, c.starts);
        EXPECT_EQ(job.ends, c.ends);
        scheduler.unregisterTask(&job);
    }
}

TEST_F(TaskSchedulerTest, ClockJumpsArePassedToTheScheduler) {
    Job interval, daily;
    TaskSchedule i = everyMinutes(30, now() - 1500);  // due in five minutes
    TaskSchedule d = dailyAt(12, 0);
    int intervalId = scheduler.registerTask("Sync", "Interval", &interval, i, nullptr, true);
    int dailyId = scheduler.registerTask("Backup", "Backup", &daily, d, nullptr, true);
    TimeObserver observer(&loop, &scheduler);
    driver.drive(&observer);

    LogCapture log;
    driver.runUntil([] { return false; }, 90);
    EXPECT_FALSE(log.contains("Assuming time change"));
    int intervalWait = scheduler.getNextRunTime(intervalId) - now();
    int dailyNext = scheduler.getNextRunTime(dailyId);

    // Set forward an hour: the relative start keeps its wait, the calendar
    // start its time.
    clock.setWall(now() + 3600);
    driver.runUntil([] { return false; }, 30);
    EXPECT_TRUE(log.contains("Assuming time change (3600 seconds). Alerting scheduler"));
    EXPECT_EQ(scheduler.getNextRunTime(intervalId) - now(), intervalWait - 30);
    EXPECT_EQ(scheduler.getNextRunTime(dailyId), dailyNext);

    // And back again.
    clock.setWall(now() - 3600);
    driver.runUntil([] { return false; }, 30);
    EXPECT_TRUE(log.contains("Assuming time change (-3600 seconds). Alerting scheduler"));
    EXPECT_EQ(scheduler.getNextRunTime(intervalId) - now(), intervalWait - 60);
    EXPECT_EQ(scheduler.getNextRunTime(dailyId), dailyNext);
    EXPECT_EQ(interval.runs, 0);
    EXPECT_EQ(log.count("Assuming time change"), 2);
}

TEST_F(TaskSchedulerTest, AClockStepMetFirstByTheSchedulersTick) { stepIntoWindowAndBack(1); }

TEST_F(TaskSchedulerTest, AClockStepMetFirstByTheWatchsTick) { stepIntoWindowAndBack(30); }

TEST_F(TaskSchedulerTest, ClockObserverTakesOnlyGapsBeyondAMinute) {
    TimeObserver observer(&loop, &scheduler);
    Job job;
    TaskSchedule s = everyMinutes(30, now() - 1500);
    int id = scheduler.registerTask("Sync", "Interval", &job, s, nullptr, true);
    // The wall clock is stepped by wallStep after both clocks passed
    // `passing` seconds (a loop that stalled).
    struct Step {
        long wallStep;
        long passing;
        int jump;  // passed on; 0: nothing
    } steps[] = {
        {0, 0, 0},     {30, 0, 0},  {60, 0, 0},   {3630, 0, 3630}, {-3570, 0, -3570},
        {100, 0, 100}, {61, 0, 61}, {-1, 0, -1},  {0, 100, 0},     {-30, 300, -30},
        {3600, 100, 3600},
    };
    LogCapture log;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.wallStep << " after " << step.passing);
        int before = scheduler.getNextRunTime(id);
        clock.advance(step.passing);
        clock.setWall(now() + step.wallStep);
        int lines = log.count("Assuming time change");
        observer.IdleHandler();
        EXPECT_EQ(log.count("Assuming time change"), lines + (step.jump != 0));
        EXPECT_EQ(scheduler.getNextRunTime(id), before + step.jump);
    }
}

TEST_F(TaskSchedulerTest, EntriesComeAndGo) {
    int deleted = 0;
    Job* owned = new Job;
    owned->deleted = &deleted;
    Job kept;
    TaskSchedule s = dailyAt(1, 0);
    int a = scheduler.registerTask("A", "", owned, s, nullptr, false);
    int b = scheduler.registerTask("B", "", owned, s, nullptr, false);
    int c = scheduler.registerTask("C", "", &kept, s, nullptr, true);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);

    // A task registered twice goes once, with its last entry.
    scheduler.unregisterTaskById(a);
    EXPECT_EQ(deleted, 0);
    scheduler.unregisterTask(owned);
    EXPECT_EQ(deleted, 1);
    owned = new Job;
    owned->deleted = &deleted;
    scheduler.registerTask("D", "", owned, s, nullptr, false);
    EXPECT_EQ(scheduler.registerTask("E", "", owned, s, nullptr, false), 5);
    scheduler.unregisterTask(owned);
    EXPECT_EQ(deleted, 2);

    scheduler.unregisterTask(&kept);
    EXPECT_EQ(read("/proc/schedtasks").length(), 0);
    EXPECT_EQ(scheduler.registerTask("F", "", &kept, s, nullptr, true), 6);

    // Unknown ids and tasks.
    Job stranger;
    EXPECT_FALSE(scheduler.modifyTask(99, &s));
    EXPECT_FALSE(scheduler.modifyTask(&stranger, nullptr));
    EXPECT_EQ(scheduler.getNextRunTime(99), 0);
    EXPECT_FALSE(scheduler.getTask(99, nullptr, nullptr));
    scheduler.endTask(99, TASK_COMPLETED, "", DataSet());
    scheduler.unregisterTask(&stranger);
    for (const char* path : {"/proc/schedtasks/7", "/proc/schedtasks/abc"})
        EXPECT_EQ(scheduler.supply(path), DataSet::NullDataSet) << path;

    // A replaced schedule takes effect at once.
    Task* found = nullptr;
    TaskSchedule* own = nullptr;
    ASSERT_TRUE(scheduler.getTask(6, &found, &own));
    EXPECT_EQ(found, &kept);
    TaskSchedule never;
    EXPECT_TRUE(scheduler.modifyTask(6, &never));
    EXPECT_EQ(own->mode, SCHEDULE_NONE);
    EXPECT_EQ(scheduler.getNextRunTime(6), kNeverRun);
    EXPECT_EQ(text("/proc/schedtasks/6/nextStartTime"), "null");
    EXPECT_EQ(text("/proc/schedtasks/6/name"), "F");
}

// A run whose work ends on a thread of its own, as backups do.
class ThreadedJob : public Job {
public:
    ThreadedJob(TaskScheduler& scheduler, MainLoopPoster& poster)
        : mScheduler(scheduler), mPoster(poster) {}
    ~ThreadedJob() override {
        if (mWorker.joinable()) mWorker.join();
    }
    void RunTask() override {
        Job::RunTask();
        mWorker = std::thread([this] {
            mScheduler.postEndTask(mPoster, id, TASK_COMPLETED, "from the backup thread", DataSet());
        });
    }
    int id = 0;

private:
    TaskScheduler& mScheduler;
    MainLoopPoster& mPoster;
    std::thread mWorker;
};

TEST_F(TaskSchedulerTest, AnEndFromAnotherThreadArrivesOnTheMainLoop) {
    MainLoopPoster poster(&loop);
    ThreadedJob job(scheduler, poster);
    TaskSchedule s = dailyAt(10, 1);
    job.id = scheduler.registerTask("Backup", "Backup", &job, s, &job, true);
    EXPECT_TRUE(driver.runUntil([&] { return job.runs == 1 && !job.isTaskRunning(); }, -1, 30,
                                true));
    EXPECT_EQ(text("/proc/schedtasks/1/description"), "from the backup thread");
    EXPECT_EQ(text("/proc/schedtasks/1/status"), "Completed");
}

TEST_F(TaskSchedulerTest, TimeFormationMovesTheTimesThatAreThere) {
    DataSet record(DataSet::OBJECT, "SchedTask", nullptr, false);
    record.setAttribute("startTime", DataSet("2026-04-15T10:00:00"));
    record.setAttribute("nextStartTime", DataSet("2026-04-16T10:00:00"));
    record.setAttribute("nextTermTime", DataSet());
    DataSet moved = ScheduledTask::timeFormation(record, 3600);
    EXPECT_EQ(moved.get("startTime").value(), "2026-04-15T11:00:00");
    EXPECT_EQ(moved.get("nextStartTime").value(), "2026-04-16T11:00:00");
    EXPECT_FALSE(moved.isExist("endTime"));
}

}  // namespace
