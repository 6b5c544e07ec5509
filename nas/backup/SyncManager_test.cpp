// The backup service manager's commands and scheduling, the progress
// callback and the backup task's progress record, without a run.

#include "nas/backup/SyncManager.h"

#include <gtest/gtest.h>

#include "cloud/FileSyncStatistics.h"
#include "common/Exception.h"
#include "nas/backup/BackupTask.h"
#include "nas/backup/SyncTaskProgCallback.h"
#include "nas/backup/tests/SyncFixture.h"

using namespace synctest;

// Drives the backup service manager through a database and module that the fixture builds, sending
// commands to /status/sync and committing settings, then reading back replies, status values and
// logged events. Tests that use the database or the module call start() first; the restore
// selection test needs neither, as it only turns a parsed tree into paths. Progress is fed by hand
// to a callback that writes into a SyncTaskData, whose snapshot is then compared, so no backup has
// to run.
class SyncManagerTest : public SyncFixture {
protected:
    DataSet command(const char* method, DataSet* params = nullptr) {
        return db->executeCommand("/status/sync", method, params, "admin");
    }
    DataSet size2mask(int size) {
        DataSet params = db->construct("Size2MaskParam");
        params.set("size", DataSet(size));
        return command("size2mask", &params);
    }
    void setFilesLevel(const char* level) {
        commit("/config/logging/general/backupLogFilesLevel", DataSet(level));
    }
};

TEST_F(SyncManagerTest, CommandsBeforeTheTaskFailSayingSoAndSize2MaskComputes) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    // No task yet: a command on it fails saying why, and does nothing;
    // size2mask needs none.
    for (const char* method : {"start", "cancel", "pause", "resume", "calcquota"}) {
        // A refused command must throw, so the line after it is reached only when the command was
        // wrongly answered. ADD_FAILURE records that and lets the loop go on to the other methods.
        try {
            command(method);
            ADD_FAILURE() << method << " answered as done";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.details()).find("No backup is configured"), std::string::npos) << method;
        }
    }
    // But the caches are the module's: with no storage listed, none is
    // cleared, and the answer says so.
    try {
        command("clearcache");
        ADD_FAILURE() << "clearcache without storage answered OK";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.details()).find("The shares are not known yet: no cache was cleared"),
                  std::string::npos)
            << e.details();
    }
    EXPECT_EQ(size2mask(16).intValue(), 3);
    EXPECT_EQ(text("/status/sync/backupTaskId"), "(null)");

    setBackup(backupSettings("None"));
    sync->getSyncManager()->setTask(0);
    ASSERT_NE(sync->getSyncManager()->getBackupTask(), nullptr);
    // Kept to show below that disabling does not register the task anew. The same number must
    // stand under /status/sync, because SyncModule::supply builds the path /proc/schedtasks/<id>
    // from it.
    int id = sync->getSyncManager()->getTaskId();
    EXPECT_GT(id, 0);
    EXPECT_EQ(text("/status/sync/backupTaskId"), std::to_string(id));
    struct {
        // Each mask is a power of two less one, so its low bits are all set. The neighbours 15 and
        // 16 pin a step, from 1 to 3, while 16 and 36 share a mask; size 0 still gets 1, not an
        // empty mask.
        int size, mask;
    } cases[] = {{0, 1},      {15, 1},     {16, 3},     {36, 3},      {64, 7},          {100, 7},
                 {4096, 63},  {8192, 63},  {65536, 255}, {1000000, 1023}, {1048576, 1023}};
    for (const auto& c : cases) EXPECT_EQ(size2mask(c.size).intValue(), c.mask) << c.size;
    // A negative size is refused, not rooted.
    EXPECT_THROW(size2mask(-4), Exception);
    // An unknown method: a null reply.
    EXPECT_EQ(sync->getSyncManager()->execute("SyncTaskStatus", "bogus", "/status/sync", nullptr,
                                              nullptr, "admin"),
              DataSet::NullDataSet);

    // Disabled settings keep the registration; removed settings drop it.
    DataSet conf = backup();
    // Only this field changes, which SyncModule::apply treats as a reschedule and not as a reason
    // to attach the folder again.
    conf.set("isDisabled", DataSet(true));
    setBackup(conf);
    sync->getSyncManager()->setTask(0);
    EXPECT_FALSE(sync->getSyncManager()->getBackupTask()->isTaskEnabled());
    EXPECT_EQ(sync->getSyncManager()->getTaskId(), id);
    std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
    // A null value reaches SyncModule::apply as removed settings; it clears the module and calls
    // unsetTask() itself, so no setTask() follows the commit here.
    db->set("/config/backup", DataSet::NullDataSet, txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    EXPECT_EQ(sync->getSyncManager()->getTaskId(), -1);
    EXPECT_EQ(text("/status/sync/backupTaskId"), "(null)");
    // The task object stays.
    EXPECT_NE(sync->getSyncManager()->getBackupTask(), nullptr);
}

TEST_F(SyncManagerTest, InitBackupWritesTheDefaultsInTheModeOfThePassPhrase) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    // A null pass phrase and an empty one are different requests: null gives mode None, empty
    // gives Default. A phrase is expected in the settings only for the third case.
    struct {
        const char* passPhrase;
        const char* mode;
        const char* stored;
    } cases[] = {{nullptr, "None", "(null)"}, {"", "Default", "(null)"}, {"secret", "Passphrase", "secret"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        sync->getSyncManager()->initBackup(c.passPhrase);
        EXPECT_EQ(text("/config/backup/encryptionMode"), c.mode);
        if (c.passPhrase) {
            EXPECT_EQ(text("/config/backup/sharedSecret"), "(null)");
            // Only the presence of a value is compared, so the test does not depend on the form in
            // which the phrase is kept.
            DataSet p = db->get("/config/backup/passPhrase", nullptr, false);
            EXPECT_EQ(p == DataSet::NullDataSet, std::string(c.stored) == "(null)");
        }
    }
}

// The counters move only while no stop is asked; each file's end is an
// event by the files log level.
TEST_F(SyncManagerTest, ProgressCallbackCountsAndLogsFilesByLevel) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    // Declared outside the block because each callback gets its address: it must outlive them, and
    // the callbacks of the later loop use it too.
    SyncTaskData data;
    {
        SyncTaskProgCallback prog(db.get(), &data);
        EXPECT_EQ(prog.filesLogLevel(), 1);  // the schema's default, "Failed"
        EXPECT_EQ(prog.updateTotal("docs", 3, 300), 0);
        EXPECT_EQ(prog.updateTotal("media", 2, 200), 0);
        // Totals add up over calls (3 + 2 files, 300 + 200 bytes), but the changed counts are
        // replaced: after 4/400 and then 2/250 the snapshot holds 2/250.
        EXPECT_EQ(prog.updateChanged("x", 4, 400), 0);
        EXPECT_EQ(prog.updateChanged("x", 2, 250), 0);
        EXPECT_EQ(prog.updateTransferred("docs/a", 1, 100, 40), 0);
        // A transfer that failed takes its bytes back: what is shown stays,
        // and the next bytes fill them first.
        EXPECT_EQ(prog.eraseTransferred(30), 0);
        EXPECT_EQ(data.snapshot().transferredSize, 100);
        // Of the 30 bytes taken back, these 20 fill a part, so 100 stays shown. The next 50 fill
        // the last 10 and add 40, giving 140. The actual size ignores the erasing: 40 + 20 + 50 =
        // 110.
        EXPECT_EQ(prog.updateTransferred("docs/b", 1, 20, 20), 0);
        EXPECT_EQ(data.snapshot().transferredSize, 100);
        EXPECT_EQ(prog.updateTransferred("docs/b", 0, 50, 50), 0);
        // From here each update returns the stop status instead of 0, which is how its caller
        // learns to stop. getMsg() gives the third argument, not the second, and getRC() the
        // fourth.
        prog.setSyncStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", 1);
        EXPECT_EQ(prog.updateTotal("late", 9, 900), RS_SYNC_CANCELLED);
        EXPECT_EQ(prog.updateTransferred("late", 1, 100, 100), RS_SYNC_CANCELLED);
        EXPECT_EQ(prog.updateDeleted("gone"), RS_SYNC_CANCELLED);
        EXPECT_EQ(prog.getMsg(), "Canceled by user");
        EXPECT_EQ(prog.getRC(), 1);
        SyncTaskData::Snapshot s = data.snapshot();
        EXPECT_EQ(s.totalFiles, 5);
        EXPECT_EQ(s.totalSize, 500);
        EXPECT_EQ(s.changedFiles, 2);
        EXPECT_EQ(s.changedSize, 250);
        EXPECT_EQ(s.transferredFiles, 2);
        EXPECT_EQ(s.transferredSize, 140);
        EXPECT_EQ(s.actualTransferredSize, 110);
        // The name still moves after the stop, though the counters do not: it comes from the
        // refused updateDeleted().
        EXPECT_EQ(s.progString, "gone");
    }
    // Level All logs both outcomes, Failed only the files that did not end with status 0, None
    // neither. Statuses 1, 2 and 5 have texts of their own; status 3 shows the message handed to
    // fileEnded().
    struct {
        const char* level;
        int status;
        int transferred;  // events 20027
        int failed;       // events 20044
        const char* text;
    } cases[] = {
        {"All", 0, 1, 0, nullptr},      {"All", 1, 0, 1, "Canceled"},     {"Failed", 0, 0, 0, nullptr},
        {"Failed", 2, 0, 1, "Paused"},  {"Failed", 5, 0, 1, "Timed out"}, {"Failed", 3, 0, 1, "disk on fire"},
        {"None", 3, 0, 0, nullptr},     {"None", 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.status));
        setFilesLevel(c.level);
        // Built anew for each case, after the level is committed, so that the level of an earlier
        // case cannot linger in it.
        SyncTaskProgCallback prog(db.get(), &data);
        // Events pile up over the cases, so each one is judged by the growth since these counts.
        size_t ok = eventCount(20027), failed = eventCount(20044);
        FileSyncStatistics stats;
        prog.fileEnded("snap", "a.txt", "docs", tDateTime(tDateTime::now()),
                       static_cast<eRSSyncStatus>(c.status), "disk on fire", stats);
        EXPECT_EQ(eventCount(20027) - ok, static_cast<size_t>(c.transferred));
        EXPECT_EQ(eventCount(20044) - failed, static_cast<size_t>(c.failed));
        if (c.text) {
            EXPECT_NE(events->withCode(20044).back().details.find(std::string("resultMsg:") + c.text),
                      std::string::npos)
                << events->withCode(20044).back().details;
        }
    }
}

TEST_F(SyncManagerTest, RestoreSelectionBecomesDirectoriesAndEntries) {
    std::vector<std::string> directories, entries;
    DataSet children = DataSet::fromXML(
        "<list><obj class=\"DirEntry\"><att id=\"name\"><val>docs</val></att><att id=\"children\"><list>"
        "<obj class=\"FileEntry\"><att id=\"name\"><val>a.txt</val></att></obj></list></att></obj>"
        "<obj class=\"DirEntry\"><att id=\"name\"><val>pics</val></att></obj></list>");
    // A directory with children listed is a partial choice: it and its children become entries.
    // One without children is taken whole and goes to the directories. Each path starts and ends
    // with a slash, even that of the file a.txt.
    SyncModule::fillDirectoriesAndFiles(directories, entries, "", children);
    EXPECT_EQ(entries, (std::vector<std::string>{"/docs/", "/docs/a.txt/"}));
    EXPECT_EQ(directories, (std::vector<std::string>{"/pics/"}));
    directories.clear();
    entries.clear();
    // A null selection is accepted and adds nothing; the vectors are emptied first so that this
    // shows.
    SyncModule::fillDirectoriesAndFiles(directories, entries, "", DataSet::NullDataSet);
    EXPECT_TRUE(directories.empty() && entries.empty());
}
