/*
 * Keeps the list of background tasks and answers reads of it under /proc/bgtasks. A task enters
 * through startBgTask, is refreshed by its owner on reads while it runs, and gets its final state
 * from one of the end calls. Ended tasks leave in two ways: by age in the idle handler, and by
 * number in limitEnded, which runs after each operation that may add an ended, unkept task. An
 * owner that is destroyed reports to the current registry, which ends its running tasks and
 * forgets the pointer.
 */
#include "libmodules/BgTaskMgr.h"

#include "common/Dlog.h"
#include "common/MainThread.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "libagent/MainLoopPoster.h"
#include "libmodules/ProcListPath.h"

namespace {

// An ended task stays at least this long after its end.
const long kKeepEnded = 86399;
const int kTaskPurgeInterval = 10800;

// A status that the schema enum does not name is published as its decimal number.
std::string statusName(int status) {
    std::string text;
    if (!enumString("TaskRunningStatus", status, text)) text = StringUtils::i2s(status);
    return text;
}

}  // namespace

// ---- BgTasker ----

BgTasker::~BgTasker() {
    // Uses current() because instance() would create a registry just to report to it. The registry
    // may also be gone before the owner.
    if (BgTaskMgr* registry = BgTaskMgr::current()) registry->ownerGone(this);
}

// ---- BgTask ----

BgTask::BgTask(int id_, const std::string& name_, BgTasker* tasker_, E_TaskRunningStatus status_,
               unsigned props_)
    : startTime(0),
      endTime(0),
      name(name_),
      id(id_),
      tasker(tasker_),
      status(status_),
      props(props_),
      startUptime(rs_uptime()) {}

// The owner gets references to the task's fields and writes into them directly; without an owner
// they stay as they are.
void BgTask::update() {
    if (tasker) tasker->queryBgTask(id, percentage, status, description, result);
}

// Leaves running alone: even with TASK_COMPLETED the task counts as running until end() is called.
void BgTask::updateStatus(E_TaskRunningStatus status_, bool keep_) {
    keep = keep_;
    status = status_;
}

// Also works on a task that has already ended, and then replaces its end time, status and result.
void BgTask::end(const std::string& message, E_TaskRunningStatus status_, DataSet result_,
                 bool keep_) {
    running = false;
    description = message;
    keep = keep_;
    status = status_;
    endTime.setToNow();
    if (result_ == DataSet::NullDataSet) {
        result = DataSet(DataSet::OBJECT, "DefaultTaskResult", nullptr, false);
        result.setAttribute("result", DataSet(message.c_str()));
    } else {
        result = result_;
    }
    if (status == TASK_FAILED)
        DlogFunc(DLOG_ERROR, "Task '%s' ended with error - %s", name.c_str(), message.c_str());
}

// Status, description and result keep their last values; only the end itself is recorded.
void BgTask::end(bool keep_) {
    keep = keep_;
    running = false;
    endTime.setToNow();
}

DataSet BgTask::dataSet() const {
    DataSet record(DataSet::OBJECT, "BgTask", nullptr, false);
    record.setAttribute("id", DataSet(id));
    record.setAttribute("name", DataSet(name.c_str()));
    record.setAttribute("status", DataSet(statusName(status).c_str()));
    record.setAttribute("startTime", DataSet(startTime));
    // A percentage of -1 means that none was reported.
    if (running && percentage != -1) record.setAttribute("percentage", DataSet(percentage));
    if (!description.empty()) record.setAttribute("description", DataSet(description.c_str()));
    // A record has either elapsedTime or endTime, so a reader can tell from the fields whether the
    // task runs. Elapsed time is a difference of uptimes and does not depend on startTime.
    if (running)
        record.setAttribute("elapsedTime", DataSet(static_cast<int>(rs_uptime() - startUptime)));
    else
        record.setAttribute("endTime", DataSet(endTime));
    if (result != DataSet::NullDataSet) record.setAttribute("result", result);
    return record;
}

// ---- BgTaskMgr ----

BgTaskMgr* BgTaskMgr::mInstance = nullptr;

BgTaskMgr* BgTaskMgr::instance() {
    // The constructor stores the new object in mInstance, so the result of new is not needed here.
    if (!mInstance) new BgTaskMgr(DB::instance(), ServiceDispatcher::instance());
    return mInstance;
}

BgTaskMgr::BgTaskMgr(DB* db, ServiceDispatcher* loop)
    : IdleServiceHandler(kTaskPurgeInterval), mDB(db), mLoop(loop) {
    mInstance = this;
    registerProcHandler(mDB, PROC_BG_TASKS_PATH, this);
    mLoop->registerIdleHandler(this);
}

BgTaskMgr::~BgTaskMgr() {
    mLoop->unregisterIdleHandler(this);
    unregisterProcHandler(mDB, this);
    // A newer registry may have taken over as the current one; it must stay in place.
    if (mInstance == this) mInstance = nullptr;
}

// The pointer is good only until the task is erased, so don't use it after limitEnded().
BgTask* BgTaskMgr::find(int id) {
    for (const std::unique_ptr<BgTask>& task : mTasks)
        if (task->id == id) return task.get();
    return nullptr;
}

int BgTaskMgr::startBgTask(const std::string& name, BgTasker* tasker, E_TaskRunningStatus status,
                           unsigned props) {
    RS_ASSERT_MAIN_THREAD();
    if (++mLastId == 0) ++mLastId;
    mTasks.emplace_back(new BgTask(mLastId, name, tasker, status, props));
    return mLastId;
}

void BgTaskMgr::endBgTask(int id, E_TaskRunningStatus status, const std::string& message,
                          DataSet result, bool keep) {
    RS_ASSERT_MAIN_THREAD();
    if (BgTask* task = find(id)) task->end(message, status, result, keep);
    limitEnded();
}

void BgTaskMgr::endBgTask(int id, bool keep) {
    RS_ASSERT_MAIN_THREAD();
    if (BgTask* task = find(id)) task->end(keep);
    limitEnded();
}

void BgTaskMgr::updateBgTask(int id, E_TaskRunningStatus status, bool keep) {
    RS_ASSERT_MAIN_THREAD();
    if (BgTask* task = find(id)) task->updateStatus(status, keep);
    // Clearing keep on an ended task makes it count towards the limit.
    limitEnded();
}

void BgTaskMgr::unkeepBgTask(int id) {
    RS_ASSERT_MAIN_THREAD();
    if (BgTask* task = find(id)) task->keep = false;
    limitEnded();
}

DataSet BgTaskMgr::GetTaskDataSet(int id) {
    RS_ASSERT_MAIN_THREAD();
    BgTask* task = find(id);
    if (!task) return DataSet();
    // An ended task is not refreshed, so its owner cannot overwrite the final state.
    if (task->running) task->update();
    return task->dataSet();
}

DataSet BgTaskMgr::getTasksByProp(bool startedOnly, unsigned mask) {
    RS_ASSERT_MAIN_THREAD();
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    for (const std::unique_ptr<BgTask>& task : mTasks)
        if ((task->props & mask) && (!startedOnly || task->status == TASK_RUNNING))
            list.add(task->dataSet());
    return list;
}

void BgTaskMgr::postEndBgTask(MainLoopPoster& poster, int id, E_TaskRunningStatus status,
                              const std::string& message, DataSet result, bool keep) {
    // The posted function holds this, so the registry must still exist when the main loop runs it.
    poster.post("BgTaskMgr::endBgTask", [this, id, status, message, result, keep] {
        endBgTask(id, status, message, result, keep);
    });
}

DataSet BgTaskMgr::supply(const std::string& path) {
    RS_ASSERT_MAIN_THREAD();
    ProcListPath where(path, PROC_BG_TASKS_PATH);
    if (where.isList()) {
        DataSet list(DataSet::LIST, "id", nullptr, false);
        for (const std::unique_ptr<BgTask>& task : mTasks) {
            if (task->running) task->update();
            list.add(task->dataSet());
        }
        return list;
    }
    int id = 0;
    if (!where.id(id)) return DataSet();
    return where.part(GetTaskDataSet(id));
}

void BgTaskMgr::IdleHandler() {
    long now = tBaseTimeDate::now();
    for (auto it = mTasks.begin(); it != mTasks.end();) {
        BgTask* task = it->get();
        // The comparison is strict: a task that ended 86399 seconds ago stays, one of 86400 goes.
        if (!task->keep && !task->running && now - task->endTime.longVal() > kKeepEnded)
            it = mTasks.erase(it);
        else
            ++it;
    }
}

void BgTaskMgr::ownerGone(BgTasker* tasker) {
    for (const std::unique_ptr<BgTask>& task : mTasks) {
        if (task->tasker != tasker) continue;
        // Calls end() on the task itself, not endBgTask(), whose limitEnded() could erase elements
        // of the list this loop walks. The limit is applied once after the loop.
        if (task->running) task->end("", TASK_OWNER_GONE, DataSet(), false);
        // Never ask an owner that has gone.
        task->tasker = nullptr;
    }
    limitEnded();
}

// Counts first, then erases from the front. The list is in start order, so oldest means started
// first, not ended first. With 201 ended, unkept tasks one goes; running and kept ones are stepped
// over.
void BgTaskMgr::limitEnded() {
    size_t ended = 0;
    for (const std::unique_ptr<BgTask>& task : mTasks)
        if (!task->running && !task->keep) ++ended;
    for (auto it = mTasks.begin(); ended > kMaxEndedTasks && it != mTasks.end();) {
        if (!(*it)->running && !(*it)->keep) {
            it = mTasks.erase(it);
            --ended;
        } else {
            ++it;
        }
    }
}
