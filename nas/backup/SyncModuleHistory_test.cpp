// The history an attach takes over beside the device's own last run: the
// later of the two is the last backup, compared once the portal's GMT times
// are local; what only the portal knows comes from its record.

#include <gtest/gtest.h>

#include <mutex>

#include "nas/backup/SyncModule.h"
#include "nas/backup/tests/SyncFixture.h"
#include "testsupport/ScopedEnv.h"

using namespace synctest;

class SyncModuleHistoryTest : public SyncFixture {
protected:
    // The portal's record: its last run ended at gmt (null: none), with a
    // last success and totals.
    DataSet portalRecord(const char* gmt) {
        DataSet record = db->construct("BackupHistory");
        if (gmt) {
            DataSet last = db->construct("SyncLastStatus");
            last.set("lastStartedSync", DataSet(gmt));
            last.set("lastEndedSync", DataSet(gmt));
            last.set("lastSyncResult", DataSet("Completed successfully"));
            last.set("lastSyncRC", DataSet("OK"));
            record.set("syncLastStatus", last);
            record.set("lastSuccessfulSync", DataSet(gmt));
        }
        record.set("totalFiles", DataSet(12));
        return record;
    }
    void ownRunEnded(const char* local) {
        DataSet last = db->construct("SyncLastStatus");
        last.set("lastStartedSync", DataSet("2021-01-15T11:29:00"));
        last.set("lastEndedSync", DataSet(local));
        last.set("lastSyncResult", DataSet("Connection to ZYLOR Portal was lost"));
        last.set("lastSyncRC", DataSet("TransientError"));
        std::lock_guard<std::mutex> lock(sync->getBackupHistoryMutex());
        sync->keepOwnLastRun(last);
    }
};

TEST_F(SyncModuleHistoryTest, TheLaterOfTheDevicesRunAndThePortalsRecordIsTheLastBackup) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    // One hour east of GMT in January: a GMT text read as local would put
    // the portal's 10:45 before the device's 11:30.
    ScopedTimeZone tz("Europe/Berlin");
    DataSet none = portalRecord("2021-01-15T10:00:00");
    sync->setBackupHistory(none);
    EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "Completed successfully") << "no run of its own yet";

    ownRunEnded("2021-01-15T11:30:00");
    struct Case {
        const char* portalEnd;  // GMT; null: no "syncLastStatus"
        bool ownStays;
        const char* ended;    // the history's end, local
        const char* success;  // the portal's last success, local
    } cases[] = {
        {"2021-01-15T10:00:00", true, "2021-01-15T11:30:00", "2021-01-15T11:00:00"},
        {"2021-01-15T10:30:00", true, "2021-01-15T11:30:00", "2021-01-15T11:30:00"},
        {"2021-01-15T10:45:00", false, "2021-01-15T11:45:00", "2021-01-15T11:45:00"},
        {nullptr, true, "2021-01-15T11:30:00", "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portalEnd ? c.portalEnd : "no syncLastStatus");
        DataSet record = portalRecord(c.portalEnd);
        sync->setBackupHistory(record);
        EXPECT_EQ(history("syncLastStatus/lastEndedSync"), c.ended);
        EXPECT_EQ(history("syncLastStatus/lastSyncResult"),
                  c.ownStays ? "Connection to ZYLOR Portal was lost" : "Completed successfully");
        EXPECT_EQ(history("syncLastStatus/lastSyncRC"), c.ownStays ? "TransientError" : "OK");
        // What only the portal knows stays its own.
        EXPECT_EQ(history("lastSuccessfulSync"), c.success);
        EXPECT_EQ(history("totalFiles"), "12");
    }
}
