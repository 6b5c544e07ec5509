#pragma once

// A job that the scheduler runs. A new task is enabled and not running; the
// job sets running itself when a run starts (RunTask) and the scheduler
// clears it when the run is reported ended. Main thread only.
class Task {
public:
    Task() = default;
    virtual ~Task() = default;

    virtual void RunTask() {}
    // The run is to stop now (a window has closed).
    virtual void TermTask() {}
    virtual void StopTask() {}
    // For a task the scheduler owns: stops it, then deletes it.
    virtual void DeleteTask() {
        StopTask();
        delete this;
    }

    void EnableTask() { enabled = true; }
    void DisableTask() { enabled = false; }
    bool isTaskRunning() const { return running; }
    bool isTaskEnabled() const { return enabled; }

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

protected:
    friend class TaskScheduler;

    bool running = false;
    bool enabled = true;
};
