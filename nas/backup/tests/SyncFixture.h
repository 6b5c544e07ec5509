#pragma once

// The backup module beside the management module on the test's own loop,
// against the test portal at the portal's fixed port (see
// ManagementFixture), with a scheduler of its own and a main-loop poster.
// Each test begins with
//     ZYLOR_IN_NET_NAMESPACE();
//     start();

#include <memory>
#include <string>

#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libagent/MainLoopPoster.h"
#include "libmodules/TaskScheduler.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/portal/tests/ManagementFixture.h"

namespace synctest {

class SyncFixture : public mgmttest::ManagementFixture {
protected:
    void start() {
        ManagementFixture::start();
        scheduler.reset(new TaskScheduler(db.get(), tasks.get()));
        poster.reset(new MainLoopPoster(&loop));
        sync.reset(new SyncModule(db.get(), module.get(), nullptr, nullptr, "", &loop, poster.get()));
    }

    void TearDown() override {
        // The daemon's order: the management module goes first.
        module.reset();
        sync.reset();
        poster.reset();
        scheduler.reset();
        ManagementFixture::TearDown();
        etcEnv.reset();
    }

    // Backup settings of an interval schedule in the given encryption mode.
    DataSet backupSettings(const char* mode, const char* passPhrase = nullptr) {
        DataSet conf = db->construct("BackupSettings");
        DataSet schedule = db->construct("TaskSchedule");
        schedule.set("mode", DataSet("Interval"));
        DataSet interval = db->construct("IntervalSchedule");
        interval.set("minutes", DataSet(0));
        interval.set("hours", DataSet(24));
        schedule.set("interval", interval);
        conf.set("schedule", schedule);
        conf.set("encryptionMode", DataSet(mode));
        if (passPhrase) conf.set("passPhrase", DataSet(passPhrase));
        return conf;
    }
    void commit(const char* path, DataSet value) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        db->set(path, value, txn.get(), true);
        ASSERT_TRUE(db->commit(txn)) << txn->getError();
    }
    void setBackup(DataSet conf) { commit("/config/backup", conf); }
    DataSet backup() { return db->get("/config/backup", nullptr, false); }

    // An item of a value under /proc/backup, which answers whole values only.
    std::string procItem(const char* path, const char* itemPath) {
        DataSet v = backupdata::item(db->get(path, nullptr, false), itemPath);
        return v == DataSet::NullDataSet ? "(null)" : v.value();
    }
    std::string status() { return procItem("/proc/backup/status", "desc"); }
    std::string statusId() { return procItem("/proc/backup/status", "id"); }
    // Waits until the folder request in flight has an answer.
    std::string awaitStatus(int ms = 10000) {
        runUntil([&] { return status() != "Attaching"; }, ms);
        return status();
    }
    std::string history(const char* path) {
        // As shown: the moments local times of the zone in force.
        std::lock_guard<std::mutex> lock(sync->getBackupHistoryMutex());
        DataSet v = backupdata::item(sync->shownBackupHistory(), path);
        return v == DataSet::NullDataSet ? "(null)" : v.value();
    }
    // Waits until the portal has seen count commands.
    bool awaitCommands(size_t count, int ms = 10000) {
        if (!runUntil([&] { return accounts.commands().size() >= count; }, ms)) return false;
        // And the answer of the last one.
        runUntil([] { return false; }, 200);
        return true;
    }
    // Logs the device in with backup settings in place; the folder request
    // that follows has its answer.
    void loginAndAttach() {
        setAccount("127.0.0.1", "alice", "wonderland");
        ASSERT_TRUE(awaitState("Connected")) << state();
        awaitStatus();
    }

    // With creation allowed: the folder the first attach misses is made.
    void loginAndCreate(DataSet conf) {
        setBackup(conf);
        sync->setShouldCreateFolder(true);
        loginAndAttach();
    }

    std::unique_ptr<TaskScheduler> scheduler;
    std::unique_ptr<MainLoopPoster> poster;
    std::unique_ptr<SyncModule> sync;
};

}  // namespace synctest
