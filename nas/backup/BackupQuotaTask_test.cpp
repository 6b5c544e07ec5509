// The quota calculation on its own thread: the due time on the clock seam,
// a new start during a calculation, a failing scan, the end at destruction,
// and the backup module's quota read while its scan runs (run under TSan).

#include "nas/backup/BackupQuotaTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

#include "common/Clock.h"
#include "common/Exception.h"
#include "nas/backup/tests/SyncFixture.h"
#include "testsupport/Deadline.h"
#include "testsupport/TempDir.h"

using namespace synctest;

namespace {

// A scan that counts until asked to stop, a file of 10 bytes per report.
int countUntilStopped(SyncProgCallback* prog, std::atomic<int>& reports) {
    for (;;) {
        int rc = prog->updateTotal("Analyzing", 1, 10);
        ++reports;
        if (rc != 0) return rc;
        std::this_thread::yield();
    }
}

}  // namespace

class BackupQuotaTaskTest : public SyncFixture {
protected:
    void TearDown() override {
        quota.reset();
        SyncFixture::TearDown();
    }
    // The task with scans taken in turn from the queue.
    void startTask() {
        start();
        quota.reset(new BackupQuotaTask());
        quota->init(poster.get(), [this] {
            if (scans.empty()) throw Exception("no scan");
            BackupQuotaTask::Scan scan = scans.front();
            scans.pop_front();
            return scan;
        });
    }
    bool awaitIdle(int ms = 10000) {
        return runUntil([&] { return !quota->isRunning(); }, ms);
    }
    // Records of the background tasks of the calculations, in order.
    std::vector<DataSet> quotaTasks() {
        std::vector<DataSet> found;
        DataSet list = db->get("/proc/bgtasks", nullptr, false);
        for (DataSet::Iterator it = list.begin(); it != list.end(); ++it)
            if ((*it).get("name").value() == "Calculate backup quota") found.push_back(*it);
        return found;
    }

    // The backup sets select the shares of included; the shares of offered,
    // folders below storage, are offered for backup.
    void selectAndOffer(const std::string& storage, const std::vector<std::string>& included,
                        const std::vector<std::string>& offered) {
        DataSet conf = backupSettings("None");
        DataSet tree = db->construct("DirEntry");
        tree.set("name", DataSet("root"));
        tree.set("isIncluded", DataSet(false));
        DataSet children(DataSet::LIST, "name", nullptr, false);
        for (const std::string& name : included) {
            DataSet entry = db->construct("DirEntry");
            entry.set("name", DataSet(name.c_str()));
            entry.set("isIncluded", DataSet(true));
            children.add(entry);
        }
        tree.set("children", children);
        DataSet set = db->construct("BackupSet");
        set.set("name", DataSet("All File Types"));
        set.set("directoryTree", tree);
        set.set("isEnabled", DataSet(true));
        DataSet sets(DataSet::LIST, "name", nullptr, false);
        sets.add(set);
        DataSet policy = db->construct("BackupPolicy");
        policy.set("includeSets", sets);
        conf.set("backupPolicy", policy);
        setBackup(conf);

        SharePathMap volumes;
        ShareDataMap shares;
        DataSet shareList(DataSet::LIST, "name", nullptr, false);
        for (const std::string& name : offered) {
            volumes[name] = storage + "/" + name;
            shares[name] = ShareData(storage + "/" + name, name);
            DataSet share(DataSet::OBJECT, "Share", nullptr, false);
            share.set("name", DataSet(name.c_str()));
            shareList.add(share);
        }
        sync->updateLogicalFileSystem(volumes, shares, shareList);
    }

    std::unique_ptr<BackupQuotaTask> quota;
    std::deque<BackupQuotaTask::Scan> scans;
};

TEST_F(BackupQuotaTaskTest, DueAfterMoreThan900SecondsOnTheClock) {
    ZYLOR_IN_NET_NAMESPACE();
    startTask();
    const int started = static_cast<int>(clock.now());
    EXPECT_TRUE(quota->shouldCalcQuota());  // never calculated
    scans.push_back([](SyncProgCallback* prog) { return prog->updateTotal("Analyzing", 3, 300); });
    quota->startCalc();
    EXPECT_FALSE(quota->shouldCalcQuota());  // running
    ASSERT_TRUE(awaitIdle());
    BackupQuotaData data = quota->getBackupQuotaData();
    EXPECT_EQ(data.totalFiles, 3);
    EXPECT_EQ(data.totalFilesSize, 300);
    EXPECT_EQ(data.runningStatus, TASK_COMPLETED);
    EXPECT_EQ(data.lastCalcTime, started);
    EXPECT_EQ(data.bgTaskId, 0);

    std::vector<DataSet> records = quotaTasks();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get("status").value(), "Completed");
    EXPECT_EQ(records[0].get("result/totalFiles").value(), "3");
    EXPECT_EQ(records[0].get("result/totalFilesSize").value(), "300");

    clock.advance(900);
    EXPECT_FALSE(quota->shouldCalcQuota());
    clock.advance(1);
    EXPECT_TRUE(quota->shouldCalcQuota());
}

TEST_F(BackupQuotaTaskTest, NewStartDuringACalculationStopsItAndCountsAgainFromZero) {
    ZYLOR_IN_NET_NAMESPACE();
    startTask();
    std::atomic<int> firstReports{0};
    scans.push_back([&](SyncProgCallback* prog) { return countUntilStopped(prog, firstReports); });
    scans.push_back([](SyncProgCallback* prog) {
        for (int i = 0; i < 4; ++i)
            if (int rc = prog->updateTotal("Analyzing", 1, 100)) return rc;
        return 0;
    });
    quota->startCalc();
    // The registry asks for progress while the scan counts.
    ASSERT_TRUE(runUntil([&] {
        quotaTasks();
        return quota->getBackupQuotaData().totalFiles >= 5;
    }));
    EXPECT_EQ(quotaTasks().at(0).get("status").value(), "Running");
    EXPECT_EQ(quotaTasks().at(0).get("description").value(), "Calculate backup quota");
    EXPECT_EQ(quotaTasks().at(0).get("percentage").value(), "0");

    // Returns at once; the first scan is asked to stop.
    quota->startCalc();
    EXPECT_TRUE(quota->isRunning());
    ASSERT_TRUE(awaitIdle());
    ASSERT_TRUE(runUntil([&] { return quotaTasks().size() == 2 && !quota->isRunning(); }));
    ASSERT_TRUE(awaitIdle());
    std::vector<DataSet> records = quotaTasks();
    ASSERT_EQ(records.size(), 2u);
    // The stopped one says so, with what it had counted.
    EXPECT_EQ(records[0].get("status").value(), "Stopped");
    EXPECT_EQ(records[0].get("description").value(),
              "Calculate backup quota stopped before its end: the figures are partial");
    EXPECT_GE(records[0].get("result/totalFiles").intValue(), 5);
    EXPECT_EQ(records[1].get("status").value(), "Completed");
    EXPECT_EQ(records[1].get("result/totalFiles").value(), "4");
    BackupQuotaData data = quota->getBackupQuotaData();
    EXPECT_EQ(data.totalFiles, 4);
    EXPECT_EQ(data.totalFilesSize, 400);
    EXPECT_EQ(data.runningStatus, TASK_COMPLETED);
    EXPECT_TRUE(scans.empty());
}

TEST_F(BackupQuotaTaskTest, FailingScanKeepsItsFiguresAndNoScanNoCalculation) {
    ZYLOR_IN_NET_NAMESPACE();
    startTask();
    // No scan can be made: nothing starts, nothing is registered.
    quota->startCalc();
    EXPECT_FALSE(quota->isRunning());
    EXPECT_TRUE(quotaTasks().empty());

    scans.push_back([](SyncProgCallback* prog) -> int {
        prog->updateTotal("Analyzing", 2, 20);
        throw Exception("Update cache failed");
    });
    quota->startCalc();
    ASSERT_TRUE(awaitIdle());
    BackupQuotaData data = quota->getBackupQuotaData();
    EXPECT_EQ(data.runningStatus, TASK_FAILED);
    EXPECT_EQ(data.totalFiles, 2);
    std::vector<DataSet> records = quotaTasks();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get("status").value(), "Failed");
    EXPECT_EQ(records[0].get("result/totalFilesSize").value(), "20");
}

// Between the scan's end and the main thread's turn, the record that no
// longer says "Running" says how the count ended and why, not only its
// name, and keeps saying so once the task is ended.
TEST_F(BackupQuotaTaskTest, EndedCountShowsItsEndBeforeTheMainThreadTakesIt) {
    ZYLOR_IN_NET_NAMESPACE();
    startTask();
    const std::string failed = "Calculate backup quota failed: Update cache failed";
    scans.push_back([](SyncProgCallback*) -> int { throw Exception("Update cache failed"); });
    scans.push_back([](SyncProgCallback* prog) { return prog->updateTotal("Analyzing", 1, 10); });
    for (const auto& end : {std::make_pair("Failed", failed),
                            std::make_pair("Completed", std::string("Calculate backup quota completed"))}) {
        SCOPED_TRACE(end.first);
        quota->startCalc();
        // The main loop is not run: the end waits for it, posted.
        const E_TaskRunningStatus done = std::string(end.first) == "Failed" ? TASK_FAILED : TASK_COMPLETED;
        ASSERT_TRUE(waitUntil([&] { return quota->getBackupQuotaData().runningStatus == done; },
                              std::chrono::seconds(20)));
        ASSERT_TRUE(quota->isRunning());
        EXPECT_EQ(quotaTasks().back().get("status").value(), end.first);
        EXPECT_EQ(quotaTasks().back().get("description").value(), end.second);
        ASSERT_TRUE(awaitIdle());
        EXPECT_EQ(quotaTasks().back().get("status").value(), end.first);
        EXPECT_EQ(quotaTasks().back().get("description").value(), end.second);
    }
}

TEST_F(BackupQuotaTaskTest, DestructionStopsTheScanAndJoinsItsThread) {
    ZYLOR_IN_NET_NAMESPACE();
    startTask();
    std::atomic<int> reports{0};
    scans.push_back([&](SyncProgCallback* prog) { return countUntilStopped(prog, reports); });
    quota->startCalc();
    ASSERT_TRUE(runUntil([&] { return reports.load() > 3; }));
    int id = quotaTasks().at(0).get("id").intValue();
    quota.reset();
    int after = reports.load();
    // Its end, still queued for the loop, finds the task gone.
    runUntil([] { return false; }, 100);
    EXPECT_EQ(reports.load(), after);
    // Cut short: not complete.
    EXPECT_EQ(tasks->GetTaskDataSet(id).get("status").value(), "Stopped");
}

TEST_F(BackupQuotaTaskTest, ModuleQuotaCountsTheSelectionWhileTheStatusIsRead) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    TempDir storage("quota-storage");
    const std::string docs = storage.makeDir("docs");
    storage.makeDir("docs/sub");
    for (int i = 0; i < 400; ++i)
        std::ofstream(docs + "/sub/f" + std::to_string(i) + ".txt") << std::string(static_cast<size_t>(i), 'x');
    storage.makeDir("other");
    std::ofstream(storage.path() + "/other/left-out") << "12345";

    selectAndOffer(storage.path(), {"docs"}, {"docs", "other"});

    // The first reading starts it; every reading meanwhile copies figures
    // that the quota thread writes.
    EXPECT_EQ(procItem("/proc/backup/quotaData", "status"), "NotStarted");
    EXPECT_TRUE(sync->getQuotaTask().isRunning());
    ASSERT_TRUE(runUntil([&] {
        db->get("/proc/backup/backupStatus", nullptr, false);
        db->get("/proc/bgtasks", nullptr, false);
        return procItem("/proc/backup/quotaData", "status") == "Completed";
    }));
    // The figures are final before the thread's end reaches the main loop.
    ASSERT_TRUE(runUntil([&] { return !sync->getQuotaTask().isRunning(); }));
    EXPECT_EQ(procItem("/proc/backup/quotaData", "filesNum"), "400");
    EXPECT_EQ(procItem("/proc/backup/quotaData", "filesSize"), std::to_string(399 * 400 / 2));
    // Not due again at once.
    procItem("/proc/backup/quotaData", "status");
    EXPECT_FALSE(sync->getQuotaTask().isRunning());
}

// A selected share whose cache folder can't be used was not counted: the
// count fails and says which share, and keeps what the others hold.
TEST_F(BackupQuotaTaskTest, ModuleQuotaFailsNamingASelectedShareItCouldNotCount) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    TempDir storage("quota-storage");
    storage.makeDir("docs");
    std::ofstream(storage.path() + "/docs/a.txt") << "123";
    storage.makeDir("media");
    std::ofstream(storage.path() + "/media/b.txt") << "4567";
    std::ofstream(storage.path() + "/media/.zylor") << "not a folder\n";
    selectAndOffer(storage.path(), {"docs", "media"}, {"docs", "media"});

    procItem("/proc/backup/quotaData", "status");
    ASSERT_TRUE(runUntil([&] { return !sync->getQuotaTask().isRunning(); }));
    EXPECT_EQ(procItem("/proc/backup/quotaData", "status"), "Failed");
    EXPECT_EQ(procItem("/proc/backup/quotaData", "filesNum"), "1");
    EXPECT_EQ(procItem("/proc/backup/quotaData", "filesSize"), "3");
    std::vector<DataSet> records = quotaTasks();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get("status").value(), "Failed");
    EXPECT_EQ(records[0].get("description").value(),
              "Calculate backup quota failed: Not counted: The share media has no usable cache: The folder " +
                  storage.path() + "/media/.zylor is no folder: refused");
}
