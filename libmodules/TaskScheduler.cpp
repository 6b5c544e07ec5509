/*
 * Keeps a list of jobs, each with a next start and an optional end, and starts or terminates them
 * from a tick on the main loop. Registering or changing a job has calc_next_run fill in both
 * times; IdleHandler compares them with the wall clock and calls TermTask, or goes through runDue
 * to RunTask. The job, or the work it began, reports back through endTask, which closes the run's
 * background task and clears the running flag, so that the next start is not skipped. The same
 * entries, merged with the data of their background tasks, answer reads of the proc path.
 */
#include "libmodules/TaskScheduler.h"

#include <new>
#include <vector>

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MainThread.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "libagent/MainLoopPoster.h"
#include "libmodules/ProcListPath.h"
#include "libmodules/TimeObserver.h"

namespace {

// An interval job still running when due is looked at again this much later.
const int kOverrunDelay = 60;

int wallNow() { return static_cast<int>(Clock::get().now()); }

DataSet dateTime(int when) { return DataSet(tDateTime(static_cast<long>(when))); }

}  // namespace

// ---- ScheduledTask ----

DataSet ScheduledTask::toDataSet(BgTaskMgr* registry) const {
    // The record of the current or last run is the base when there is one, so its own fields, such
    // as the description, show beside the entry's. With bgId 0 or a null record, a bare object
    // carries lastStatus instead.
    DataSet run = bgId && registry ? registry->GetTaskDataSet(bgId) : DataSet();
    DataSet record;
    if (run != DataSet::NullDataSet) {
        record = run;
        record.setTypeData("SchedTask");
    } else {
        record = DataSet(DataSet::OBJECT, "SchedTask", nullptr, false);
        std::string status;
        // A status without a name is published as its number.
        if (!enumString("TaskRunningStatus", lastStatus, status)) status = StringUtils::i2s(lastStatus);
        record.setAttribute("status", DataSet(status.c_str()));
    }
    record.setAttribute("id", DataSet(id));
    record.setAttribute("name", DataSet(name.c_str()));
    record.setAttribute("type", DataSet(description.c_str()));
    if (nextRun != kNeverRun) record.setAttribute("nextStartTime", dateTime(nextRun));
    // Both 0 and kNeverRun mean that no end is set, and the field is then left out.
    if (termTime != 0 && termTime != kNeverRun) record.setAttribute("nextTermTime", dateTime(termTime));
    record.setAttribute("paused", DataSet(task && !task->isTaskEnabled()));
    record.setAttribute("running", DataSet(task && task->isTaskRunning()));
    return record;
}

// Changes record itself and also returns it. The try stands inside the loop, so one unreadable
// field does not keep the others from moving: with 3600, a startTime of 10:00:00 becomes 11:00:00
// even when endTime is missing.
DataSet ScheduledTask::timeFormation(DataSet& record, int seconds) {
    for (const char* field : {"startTime", "endTime", "nextStartTime", "nextTermTime"}) {
        try {
            tDateTime when(record.getAttribute(field).value());
            if (!when.isValid()) continue;
            record.setAttribute(field, DataSet(tDateTime(when.longVal() + seconds)));
        } catch (const Exception&) {
            // An absent or empty field: nothing to move.
        }
    }
    return record;
}

// ---- TaskScheduler ----

TaskScheduler* TaskScheduler::mInstance = nullptr;

TaskScheduler* TaskScheduler::instance() {
    // The constructor stores the new object in mInstance, so the result of new is not needed here.
    if (!mInstance) new TaskScheduler(DB::instance(), nullptr);
    return mInstance;
}

TaskScheduler::TaskScheduler(DB* db, BgTaskMgr* registry)
    : IdleServiceHandler(1), mDB(db), mRegistry(registry) {
    mInstance = this;
    registerProcHandler(mDB, PROC_SCHED_TASKS_PATH, this);
}

TaskScheduler::~TaskScheduler() {
    if (mClockWatch) mClockWatch->forgetScheduler(this);
    unregisterProcHandler(mDB, this);
    while (!mEntries.empty()) removeEntry(mEntries.begin());
    // A scheduler made later may have taken the place already; its pointer must stay.
    if (mInstance == this) mInstance = nullptr;
}

BgTaskMgr* TaskScheduler::registry() { return mRegistry ? mRegistry : BgTaskMgr::instance(); }

ScheduledTask* TaskScheduler::getSchedTask(int id, Task* task) {
    // Ids start at 1, so callers that search by task pass id 0, which matches no entry. The first
    // match wins: for a task registered twice, the calls that take a Task act on its earlier
    // entry.
    for (const std::unique_ptr<ScheduledTask>& entry : mEntries)
        if (entry->id == id || (task && entry->task == task)) return entry.get();
    return nullptr;
}

int TaskScheduler::registerTask(const std::string& name, const std::string& description,
                                Task* task, TaskSchedule& schedule, BgTasker* tasker,
                                bool keepTask) {
    RS_ASSERT_MAIN_THREAD();
    std::unique_ptr<ScheduledTask> entry(new (std::nothrow) ScheduledTask);
    if (!entry) {
        DlogFunc(DLOG_ERROR, "Failed to allocate a new scheduled task");
        return -1;
    }
    entry->name = name;
    entry->description = description;
    entry->task = task;
    // The entry works on its own copy; later changes to the caller's object do not reach it.
    entry->schedule = schedule;
    entry->tasker = tasker;
    entry->keepTask = keepTask;
    // Ids only count up, so an id kept by a caller after its entry went cannot hit a newer one.
    entry->id = nextId++;
    // An interval of 10 minutes whose lastRun lies 540 seconds back, for example, gets a nextRun
    // 60 seconds ahead.
    calc_next_run(true, entry->schedule, entry->nextRun, entry->termTime, entry->relative);
    mEntries.push_back(std::move(entry));
    return mEntries.back()->id;
}

bool TaskScheduler::modifyTask(int id, TaskSchedule* schedule) {
    RS_ASSERT_MAIN_THREAD();
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return false;
    if (schedule) entry->schedule = *schedule;
    // The old end and a pending trigger are dropped, so that both times follow from the schedule
    // alone.
    entry->termTime = 0;
    entry->relative = false;
    calc_next_run(true, entry->schedule, entry->nextRun, entry->termTime, entry->relative);
    return true;
}

bool TaskScheduler::modifyTask(Task* task, TaskSchedule* schedule) {
    ScheduledTask* entry = getSchedTask(0, task);
    return entry && modifyTask(entry->id, schedule);
}

int TaskScheduler::getNextRunTime(int id) {
    ScheduledTask* entry = getSchedTask(id, nullptr);
    return entry ? entry->nextRun : 0;
}

bool TaskScheduler::getTask(int id, Task** task, TaskSchedule** schedule) {
    ScheduledTask* entry = getSchedTask(id, nullptr);
    if (!entry) return false;
    if (task) *task = entry->task;
    // Points into the entry, so it is valid only until the entry is removed. A change made through
    // it moves nextRun only at the next calculation, which modifyTask with a null schedule forces.
    if (schedule) *schedule = &entry->schedule;
    return true;
}

void TaskScheduler::removeEntry(Entries::iterator it) {
    // The entry leaves the list before anything else happens, so the search below sees only the
    // others and DeleteTask runs with the list already consistent.
    std::unique_ptr<ScheduledTask> entry = std::move(*it);
    mEntries.erase(it);
    // Only a registry that exists: this may run while the process winds down.
    BgTaskMgr* bg = mRegistry ? mRegistry : BgTaskMgr::current();
    if (entry->bgId && bg) bg->unkeepBgTask(entry->bgId);
    if (entry->keepTask || !entry->task) return;
    // A task registered more than once goes with its last entry, once.
    for (const std::unique_ptr<ScheduledTask>& other : mEntries) {
        if (other->task == entry->task) {
            // Ownership passes on even to an entry registered with keepTask set. Marking one is
            // enough: when that one goes, it hands the task on in the same way or deletes it.
            other->keepTask = false;
            return;
        }
    }
    entry->task->DeleteTask();
}

void TaskScheduler::unregisterTask(Task* task) {
    RS_ASSERT_MAIN_THREAD();
    for (Entries::iterator it = mEntries.begin(); it != mEntries.end();) {
        // Taken first because removeEntry invalidates it. The task may be deleted by then, but the
        // loop only compares its address.
        Entries::iterator next = std::next(it);
        if ((*it)->task == task) removeEntry(it);
        it = next;
    }
}

void TaskScheduler::unregisterTaskById(int id) {
    RS_ASSERT_MAIN_THREAD();
    for (Entries::iterator it = mEntries.begin(); it != mEntries.end(); ++it) {
        if ((*it)->id == id) {
            removeEntry(it);
            return;
        }
    }
}

void TaskScheduler::endTask(ScheduledTask* entry, E_TaskRunningStatus status,
                            const std::string& message, DataSet result) {
    RS_ASSERT_MAIN_THREAD();
    if (!entry) return;
    entry->lastStatus = status;
    // bgId stays set, so the finished run remains visible in the published record until the next
    // start or a trigger without delay.
    registry()->endBgTask(entry->bgId, status, message, result, true);
    if (entry->task) entry->task->running = false;
    // A run that has ended must not be terminated later by the tick.
    entry->termTime = 0;
    // An interval counts from the end of the run.
    if (entry->relative)
        calc_next_run(false, entry->schedule, entry->nextRun, entry->termTime, entry->relative);
}

void TaskScheduler::endTask(int id, E_TaskRunningStatus status, const std::string& message,
                            DataSet result) {
    endTask(getSchedTask(id, nullptr), status, message, result);
}

void TaskScheduler::endTask(Task* task, E_TaskRunningStatus status, const std::string& message,
                            DataSet result) {
    endTask(getSchedTask(0, task), status, message, result);
}

void TaskScheduler::postEndTask(MainLoopPoster& poster, int id, E_TaskRunningStatus status,
                                const std::string& message, DataSet result) {
    // Only the id crosses threads. The entry is looked up when the main loop runs the call, so one
    // unregistered in the meantime makes it do nothing. The scheduler itself must still exist
    // then.
    poster.post("TaskScheduler::endTask", [this, id, status, message, result] {
        endTask(id, status, message, result);
    });
}

void TaskScheduler::updateTaskStatus(int id, E_TaskRunningStatus status) {
    RS_ASSERT_MAIN_THREAD();
    if (ScheduledTask* entry = getSchedTask(id, nullptr)) {
        entry->lastStatus = status;
        registry()->updateBgTask(entry->bgId, status, true);
    }
}

void TaskScheduler::updateTaskStatus(Task* task, E_TaskRunningStatus status) {
    if (ScheduledTask* entry = getSchedTask(0, task)) updateTaskStatus(entry->id, status);
}

void TaskScheduler::trigger(ScheduledTask* entry, int delay) {
    RS_ASSERT_MAIN_THREAD();
    if (!entry) return;
    entry->nextRun = wallNow() + delay;
    // Marks the start as a distance, which updateTaskRunTimes shifts with the clock, and tells
    // runDue that this run was not the calendar's.
    entry->relative = true;
    if (delay == 0 && entry->bgId) {
        registry()->endBgTask(entry->bgId, false);
        // From here the record falls back to lastStatus, without the old run's start time.
        entry->bgId = 0;
    }
}

void TaskScheduler::triggerTaskById(int id, int delay) { trigger(getSchedTask(id, nullptr), delay); }

void TaskScheduler::triggerTaskNow(Task* task, int delay) { trigger(getSchedTask(0, task), delay); }

void TaskScheduler::triggerTask(Task* task, int delay) {
    ScheduledTask* entry = getSchedTask(0, task);
    if (!entry) return;
    trigger(entry, delay);
    // This is a full tick: other entries that are due are handled too, and with a delay above 0
    // the job itself waits for a later one.
    IdleHandler();
}

void TaskScheduler::updateTaskRunTimes(int jump) {
    RS_ASSERT_MAIN_THREAD();
    int now = wallNow();
    for (const std::unique_ptr<ScheduledTask>& entry : mEntries) {
        // A start set as a distance keeps its remaining wait in the new clock.
        if (entry->relative) {
            // Adding the jump would turn the mark for never into an ordinary time.
            if (entry->nextRun == kNeverRun) continue;
            // A start 300 seconds ahead, with the clock set forward by 3600, moves by 3600 and is
            // still 300 seconds ahead.
            entry->nextRun += jump;
            DlogFunc(DLOG_DEBUG, "triggered task will run in %d seconds", entry->nextRun - now);
            continue;
        }
        // A running job's end is a calendar time, read when it started: it
        // stays. Any other end follows the start computed below.
        bool running = entry->task && entry->task->isTaskRunning();
        int term = entry->termTime;
        if (!running) entry->termTime = 0;
        TaskSchedule& s = entry->schedule;
        // The field is borrowed for the calculation below and put back after it.
        int moduleLastRun = s.lastRun;
        if (s.mode == SCHEDULE_WINDOW) {
            // A window open in the new clock starts now, unless its run
            // already started in it (as the clock read then).
            s.windowEntered = 0;
            // With a window from 10:30 to 11:00 that ran at 10:45, setting the clock back to 10:15
            // gives a next start at 10:30 the following day.
            if (entry->lastStart != 0) s.lastRun = entry->lastStart;
        }
        calc_next_run(false, s, entry->nextRun, entry->termTime, entry->relative);
        s.lastRun = moduleLastRun;
        if (running) entry->termTime = term;
    }
}

void TaskScheduler::setClockWatch(TimeObserver* watch) {
    RS_ASSERT_MAIN_THREAD();
    // Two watches would each pass on the same step.
    if (mClockWatch && mClockWatch != watch) mClockWatch->forgetScheduler(this);
    mClockWatch = watch;
}

void TaskScheduler::dropClockWatch(TimeObserver* watch) {
    // A watch already replaced must not remove its successor.
    if (mClockWatch == watch) mClockWatch = nullptr;
}

void TaskScheduler::runDue(ScheduledTask* entry, int now) {
    Task* task = entry->task;
    // An interval job never overlaps itself.
    if (task && task->isTaskRunning() && entry->schedule.mode == SCHEDULE_INTERVAL) {
        entry->nextRun = now + kOverrunDelay;
        return;
    }
    // Both values are read before calc_next_run overwrites them.
    bool triggered = entry->relative;
    const int due = entry->nextRun;
    entry->relative = false;
    // The entry moves on before the checks below, so a disabled or still running job misses this
    // start instead of being due again at each tick.
    calc_next_run(false, entry->schedule, entry->nextRun, entry->termTime, entry->relative);
    if (!task || !task->isTaskEnabled() || task->isTaskRunning()) return;
    // A triggered run is not recorded, so it does not count as the window's own run after a clock
    // step.
    if (!triggered) entry->lastStart = now;
    if (entry->bgId) registry()->endBgTask(entry->bgId, false);
    entry->bgId = registry()->startBgTask(entry->name, entry->tasker, TASK_RUNNING, 0);
    // A window run ends with the window it starts in, not with the next one:
    // a scheduled run with the window it was due in, a tick after it opened.
    if (entry->schedule.mode == SCHEDULE_WINDOW && entry->schedule.termOnEnd)
        entry->termTime = window_end_after(entry->schedule, triggered || due > now ? now : due);
    // This comes last because the job may call endTask or unregister itself from inside: bgId and
    // termTime must be set by now, and entry must not be used afterwards.
    task->RunTask();
}

void TaskScheduler::IdleHandler() {
    RS_ASSERT_MAIN_THREAD();
    // A step of the clock first: what is due is judged in the new clock.
    if (mClockWatch) mClockWatch->check();
    int now = wallNow();
    // A job may register, unregister or end entries from its callbacks: walk
    // by id and find each entry again.
    std::vector<int> ids;
    // Entries registered during this pass wait for the next tick.
    for (const std::unique_ptr<ScheduledTask>& entry : mEntries) ids.push_back(entry->id);
    for (int id : ids) {
        ScheduledTask* entry = getSchedTask(id, nullptr);
        if (entry && entry->termTime != 0 && entry->termTime <= now) {
            // Cleared before the call, so that TermTask is not repeated at the next tick if the
            // job takes time to stop.
            entry->termTime = 0;
            if (entry->task) entry->task->TermTask();
            entry = getSchedTask(id, nullptr);
        }
        // Starts come after terminations, so a job whose TermTask clears its running flag can
        // start again in the same pass.
        if (entry && entry->nextRun <= now) runDue(entry, now);
    }
}

DataSet TaskScheduler::supply(const std::string& path) {
    RS_ASSERT_MAIN_THREAD();
    ProcListPath where(path, PROC_SCHED_TASKS_PATH);
    if (where.isList()) {
        DataSet list(DataSet::LIST, "id", nullptr, false);
        for (const std::unique_ptr<ScheduledTask>& entry : mEntries)
            list.add(entry->toDataSet(registry()));
        return list;
    }
    int id = 0;
    // Text that is no id gives the same null answer as an unknown id.
    if (!where.id(id)) return DataSet();
    ScheduledTask* entry = getSchedTask(id, nullptr);
    return entry ? where.part(entry->toDataSet(registry())) : DataSet();
}
