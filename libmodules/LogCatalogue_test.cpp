/*
 * Checks the functions that turn typed arguments into event-log entries. A table pairs a call with
 * the code and the exact details text it must yield; a loop raises the calls one at a time and
 * compares what the fixture's writer saw. Further tests cover empty values, ordinals the schema
 * lacks, and reading a stored event back through the database tree. Expected texts hold dates, so
 * the fixture pins the time zone before a test body runs. The writer's record is shared state
 * within a test and has to be cleared between calls.
 */
#include "libmodules/LogCatalogue.h"

#include <time.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/IPAddress.h"
#include "common/TimeDate.h"
#include "db/DBException.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::LoggerFixture;
using logtest::SeenEvent;

namespace {

// Date-time items are local time: the table is written for UTC.
class CatalogueTest : public LoggerFixture {
protected:
    // The member tz is constructed before this body runs, so tzset() picks up UTC. Without the
    // call the C library could go on converting with a zone it read earlier, and the expected
    // 22:13:20 would shift.
    CatalogueTest() : tz("TZ", "UTC") { tzset(); }
    ~CatalogueTest() override { tzset(); }
    logtest::ScopedEnv tz;
};

// 1700000000 seconds after the epoch is 2023-11-14T22:13:20 in UTC, the text the rows expect
// wherever kTime is passed.
const tDateTime kTime(1700000000L);
const IPAddress kAddress("192.0.2.7", 0);
// 90061 = 86400 + 3600 + 60 + 1, one day, one hour, one minute and one second, hence
// P0Y0M1DT1H1M1S in the row that uses it. A distinct non-zero part for days and time shows that
// none of them is dropped.
const tDuration kDuration(90061L);

// One call and its expected outcome. The code and details are compared with the recorded event,
// while the function name serves just to label a failure.
struct Row {
    int code;
    const char* function;
    // Deferred, so that the event is raised inside the test loop, after the writer has been
    // cleared, and not while the table is being initialised.
    std::function<void()> raise;
    // The whole text, compared exactly: name:value pairs in the order of the items, one blank
    // between them, and an empty string for an event without items.
    const char* details;
};

// Every function of the catalogue, with text items "v-<item>", enum items at
// ordinal 1 and the user "u".
const Row kRows[] = {
    {10001, "LogErrorLog", [] { LogErrorLog("v-details", "u"); }, "details:v-details"},
    {10002, "LogWarningLog", [] { LogWarningLog("v-details", "u"); }, "details:v-details"},
    {10003, "LogInfoLog", [] { LogInfoLog("v-details", "u"); }, "details:v-details"},
    {10004, "LogDebugLog", [] { LogDebugLog("v-details", "u"); }, "details:v-details"},
    {20000, "LogDeviceStartedUp", [] { LogDeviceStartedUp("u"); }, ""},
    {20001, "LogUserLoggedIn", [] { LogUserLoggedIn(1, "v-clientAddr", "u"); },
     "protocol:HTTP clientAddr:v-clientAddr"},
    {20002, "LogUserLoggedInFailed", [] { LogUserLoggedInFailed(1, "v-clientAddr", "u"); },
     "protocol:HTTP clientAddr:v-clientAddr"},
    {20003, "LogReplicationTaskEnded",
     [] {
         // The four integers differ so that swapped arguments show up: 0 must still be printed, -5
         // must keep its sign, and 1234567890123 does not fit in 32 bits, so a narrowing on the
         // way would change the text. The two ordinals are both 1 but belong to different enums,
         // giving Manual for executionMode and Failed for resultCode.
         LogReplicationTaskEnded("v-Name", kTime, 1, 1, "v-resultMsg", 0LL, -5LL, 1234567890123LL,
                                 7LL, "v-syncid", "u");
     },
     "Name:v-Name startTime:2023-11-14T22:13:20 executionMode:Manual resultCode:Failed "
     "resultMsg:v-resultMsg totalFiles:0 totalSize:-5 transferredFiles:1234567890123 "
     "transferredSize:7 syncid:v-syncid"},
    {20004, "LogReplicationTaskFailed",
     [] {
         // Same arguments and same details as LogReplicationTaskEnded; the code, 20004 instead of
         // 20003, is what tells the two events apart.
         LogReplicationTaskFailed("v-Name", kTime, 1, 1, "v-resultMsg", 0LL, -5LL, 1234567890123LL,
                                  7LL, "v-syncid", "u");
     },
     "Name:v-Name startTime:2023-11-14T22:13:20 executionMode:Manual resultCode:Failed "
     "resultMsg:v-resultMsg totalFiles:0 totalSize:-5 transferredFiles:1234567890123 "
     "transferredSize:7 syncid:v-syncid"},
    {20005, "LogReplicationTaskStarted",
     [] { LogReplicationTaskStarted("v-Name", "v-syncid", "u"); }, "Name:v-Name syncid:v-syncid"},
    {20006, "LogUserLoggedOut", [] { LogUserLoggedOut(1, "v-clientAddr", "u"); },
     "protocol:HTTP clientAddr:v-clientAddr"},
    {20009, "LogNTPTimeUpdate", [] { LogNTPTimeUpdate("v-newTime", "v-oldTime", "u"); },
     "newTime:v-newTime oldTime:v-oldTime"},
    {20010, "LogBackupEnded",
     [] {
         // Ordinal 1 is resolved by three enums here: Restore for syncMode, Manual for
         // executionMode and Failed for resultCode. With six integers the value list starts over
         // after 7, so transferredFiles is 0 and transferredSize is -5 again.
         LogBackupEnded(1, kTime, 1, 1, "v-resultMsg", 0LL, -5LL, 1234567890123LL, 7LL, 0LL, -5LL,
                        "v-snapshot", "u");
     },
     "syncMode:Restore startTime:2023-11-14T22:13:20 executionMode:Manual resultCode:Failed "
     "resultMsg:v-resultMsg totalFiles:0 totalSize:-5 changedFiles:1234567890123 changedSize:7 "
     "transferredFiles:0 transferredSize:-5 snapshot:v-snapshot"},
    {20011, "LogAuditLog", [] { LogAuditLog("v-Setting", 1, "v-Name", "u"); },
     "Setting:v-Setting Action:Removed Name:v-Name"},
    {20012, "LogSnapshotAuditLog",
     [] { LogSnapshotAuditLog("v-Setting", 1, "v-Name", "v-Volume", "u"); },
     "Setting:v-Setting Action:Removed Name:v-Name Volume:v-Volume"},
    {20013, "LogRebootLog", [] { LogRebootLog("u"); }, ""},
    {20014, "LogShutdownLog", [] { LogShutdownLog("u"); }, ""},
    {20015, "LogDiskConnectedLog", [] { LogDiskConnectedLog("v-port", "u"); }, "port:v-port"},
    {20016, "LogDiskDisconnectedLog", [] { LogDiskDisconnectedLog("v-port", "u"); }, "port:v-port"},
    {20017, "LogArrayStatusChanged", [] { LogArrayStatusChanged("v-arrayName", 1, "u"); },
     "arrayName:v-arrayName status:Degraded"},
    {20019, "LogMoreThanOnePartition", [] { LogMoreThanOnePartition("v-port", "u"); },
     "port:v-port"},
    {20020, "LogBackupFailed",
     [] {
         // Shares its item list with LogBackupEnded, so a change to the items of one event has to
         // be matched in both rows if they are to stay alike.
         LogBackupFailed(1, kTime, 1, 1, "v-resultMsg", 0LL, -5LL, 1234567890123LL, 7LL, 0LL, -5LL,
                         "v-snapshot", "u");
     },
     "syncMode:Restore startTime:2023-11-14T22:13:20 executionMode:Manual resultCode:Failed "
     "resultMsg:v-resultMsg totalFiles:0 totalSize:-5 changedFiles:1234567890123 changedSize:7 "
     "transferredFiles:0 transferredSize:-5 snapshot:v-snapshot"},
    {20021, "LogConnectedToPortal", [] { LogConnectedToPortal("v-name", kAddress, 1, "u"); },
     "name:v-name ip:192.0.2.7 type:Backup"},
    {20022, "LogDisconnectedFromPortal",
     [] { LogDisconnectedFromPortal("v-name", kAddress, 1, "u"); },
     "name:v-name ip:192.0.2.7 type:Backup"},
    {20023, "LogConnectionToPortalFailed",
     [] { LogConnectionToPortalFailed("v-name", kAddress, 1, "v-reason", 0LL, -5LL, "u"); },
     "name:v-name ip:192.0.2.7 type:Backup reason:v-reason retry:0 nextRetryDelay:-5"},
    {20024, "LogCertificateFailed", [] { LogCertificateFailed("u"); }, ""},
    {20025, "LogDuplicateVolumeName", [] { LogDuplicateVolumeName("v-oldName", "v-newName", "u"); },
     "oldName:v-oldName newName:v-newName"},
    {20026, "LogDuplicateArrayName", [] { LogDuplicateArrayName("v-oldName", "v-newName", "u"); },
     "oldName:v-oldName newName:v-newName"},
    {20027, "LogFileTransferred",
     [] {
         // The item names transferedBlocks and transferedSize are spelled with a single r, unlike
         // transferredSize in the replication and backup rows. The spelling is part of the
         // compared text, so it has to agree with the schema. kTime is passed twice, for startTime
         // and endTime.
         LogFileTransferred("v-snapshot", "v-filename", "v-path", kTime, kTime, 1, "v-resultMsg",
                            0LL, -5LL, 1234567890123LL, 7LL, "u");
     },
     "snapshot:v-snapshot filename:v-filename path:v-path startTime:2023-11-14T22:13:20 "
     "endTime:2023-11-14T22:13:20 resultCode:Failed resultMsg:v-resultMsg totalBlocks:0 "
     "transferedBlocks:-5 totalSize:1234567890123 transferedSize:7"},
    {20028, "LogDiskFailedHealthTest", [] { LogDiskFailedHealthTest("v-name", "u"); },
     "name:v-name"},
    {20029, "LogArrayDegraded", [] { LogArrayDegraded("v-name", "u"); }, "name:v-name"},
    {20030, "LogArrayFailed", [] { LogArrayFailed("v-name", "u"); }, "name:v-name"},
    {20031, "LogNetworkConnected", [] { LogNetworkConnected("v-port", kAddress, "u"); },
     "port:v-port address:192.0.2.7"},
    {20032, "LogNetworkDisconnected", [] { LogNetworkDisconnected("v-port", kDuration, "u"); },
     "port:v-port duration:P0Y0M1DT1H1M1S"},
    {20033, "LogFTPUserLoginFailedMaxSession", [] { LogFTPUserLoginFailedMaxSession(0LL, "u"); },
     "maxSessions:0"},
    {20034, "LogNfsBadPath", [] { LogNfsBadPath("v-request", "v-host", "v-path", "u"); },
     "request:v-request host:v-host path:v-path"},
    {20035, "LogNfsUnknownHost", [] { LogNfsUnknownHost("v-request", "v-host", "v-path", "u"); },
     "request:v-request host:v-host path:v-path"},
    {20036, "LogNfsNoEntry", [] { LogNfsNoEntry("v-request", "v-host", "v-path", "u"); },
     "request:v-request host:v-host path:v-path"},
    {20037, "LogNfsNotExported", [] { LogNfsNotExported("v-request", "v-host", "v-path", "u"); },
     "request:v-request host:v-host path:v-path"},
    {20038, "LogNfsIllegalPort",
     [] { LogNfsIllegalPort("v-request", "v-host", "v-path", "v-port", "u"); },
     "request:v-request host:v-host path:v-path port:v-port"},
    {20039, "LogNfsAuth", [] { LogNfsAuth("v-request", "v-host", "v-path", "u"); },
     "request:v-request host:v-host path:v-path"},
    {20040, "LogFailedSendingAlertToRecipient",
     [] { LogFailedSendingAlertToRecipient("v-recipient", "u"); }, "recipient:v-recipient"},
    {20041, "LogFailedSendingAlertToAll", [] { LogFailedSendingAlertToAll("u"); }, ""},
    {20042, "LogIllegalVolumeName", [] { LogIllegalVolumeName("v-oldName", "v-newName", "u"); },
     "oldName:v-oldName newName:v-newName"},
    {20043, "LogFileSyncFailed",
     [] {
         // The item retry is a text here, whereas LogConnectionToPortalFailed has an integer item
         // of the same name.
         LogFileSyncFailed("v-snapshot", "v-filename", "v-path", 1, "v-resultMsg", "v-retry", "u");
     },
     "snapshot:v-snapshot filename:v-filename path:v-path resultCode:Failed resultMsg:v-resultMsg "
     "retry:v-retry"},
    {20044, "LogFileTransferFailed",
     [] {
         // Takes the arguments of LogFileTransferred and yields the same details under code 20044
         // instead of 20027.
         LogFileTransferFailed("v-snapshot", "v-filename", "v-path", kTime, kTime, 1, "v-resultMsg",
                               0LL, -5LL, 1234567890123LL, 7LL, "u");
     },
     "snapshot:v-snapshot filename:v-filename path:v-path startTime:2023-11-14T22:13:20 "
     "endTime:2023-11-14T22:13:20 resultCode:Failed resultMsg:v-resultMsg totalBlocks:0 "
     "transferedBlocks:-5 totalSize:1234567890123 transferedSize:7"},
    {20045, "LogSMTPServerProblem", [] { LogSMTPServerProblem("v-description", "u"); },
     "description:v-description"},
    {20046, "LogLogVolumeNotReady", [] { LogLogVolumeNotReady("v-configuredVolume", "u"); },
     "configuredVolume:v-configuredVolume"},
    {20047, "LogMountFailed", [] { LogMountFailed("v-fsType", "u"); }, "fsType:v-fsType"},
    {20048, "LogSyncFailed", [] { LogSyncFailed("v-name", 0LL, "u"); }, "name:v-name days:0"},
    {20049, "LogVolumeFull", [] { LogVolumeFull("v-volume", "v-usage", "v-freeSpace", "u"); },
     "volume:v-volume usage:v-usage freeSpace:v-freeSpace"},
    {20050, "LogCloudConnectFailed", [] { LogCloudConnectFailed("v-serverName", kTime, "u"); },
     "serverName:v-serverName downSince:2023-11-14T22:13:20"},
    {20051, "LogCloudBackupFailed", [] { LogCloudBackupFailed(kTime, "v-lastBackupError", "u"); },
     "LastSuccess:2023-11-14T22:13:20 lastBackupError:v-lastBackupError"},
    {20052, "LogAgentConnected", [] { LogAgentConnected("v-hostname", 1, "v-clientAddr", "u"); },
     "hostname:v-hostname protocol:HTTP clientAddr:v-clientAddr"},
    {20053, "LogAgentDisconnected",
     [] { LogAgentDisconnected("v-hostname", 1, "v-clientAddr", "u"); },
     "hostname:v-hostname protocol:HTTP clientAddr:v-clientAddr"},
    {20054, "LogAgentLoginFailed",
     [] { LogAgentLoginFailed("v-hostname", 1, "v-clientAddr", "u"); },
     "hostname:v-hostname protocol:HTTP clientAddr:v-clientAddr"},
    {20055, "LogVirusDetected",
     [] { LogVirusDetected("v-filename", "v-folder", "v-virusname", "u"); },
     "filename:v-filename folder:v-folder virusname:v-virusname"},
    {20056, "LogVirusDBUpdated", [] { LogVirusDBUpdated("v-mainVer", "v-dailyVer", "u"); },
     "mainVer:v-mainVer dailyVer:v-dailyVer"},
    {20057, "LogReplicationTaskEndedWithErrors",
     [] {
         // A third event with the replication item list, next to 20003 and 20004; all three rows
         // expect identical details.
         LogReplicationTaskEndedWithErrors("v-Name", kTime, 1, 1, "v-resultMsg", 0LL, -5LL,
                                           1234567890123LL, 7LL, "v-syncid", "u");
     },
     "Name:v-Name startTime:2023-11-14T22:13:20 executionMode:Manual resultCode:Failed "
     "resultMsg:v-resultMsg totalFiles:0 totalSize:-5 transferredFiles:1234567890123 "
     "transferredSize:7 syncid:v-syncid"},
    {20058, "LogVolumeContainErrors", [] { LogVolumeContainErrors("v-volume", "u"); },
     "volume:v-volume"},
    {20059, "LogStorageCommandFailed", [] { LogStorageCommandFailed("v-command", "u"); },
     "command:v-command"},
    {20060, "LogFSCKCompletedNoErrors", [] { LogFSCKCompletedNoErrors("v-volume", "u"); },
     "volume:v-volume"},
    {20061, "LogFSCKCompletedFixed", [] { LogFSCKCompletedFixed("v-volume", "u"); },
     "volume:v-volume"},
    {20062, "LogFSCKCompletedWithErrors", [] { LogFSCKCompletedWithErrors("v-volume", "u"); },
     "volume:v-volume"},
    {20063, "LogFSCKCompletedWithPersistentErrors",
     [] { LogFSCKCompletedWithPersistentErrors("v-volume", "u"); }, "volume:v-volume"},
    {20064, "LogFSCKStopped", [] { LogFSCKStopped("v-volume", "v-cause", "u"); },
     "volume:v-volume cause:v-cause"},
    {20065, "LogCIFSConnDropped", [] { LogCIFSConnDropped("v-cause", "u"); }, "cause:v-cause"},
    {20066, "LogADConnOK", [] { LogADConnOK("v-domain", "u"); }, "domain:v-domain"},
    {20067, "LogADConnLocalError", [] { LogADConnLocalError("v-domain", "u"); }, "domain:v-domain"},
    {20068, "LogADConnTransientError", [] { LogADConnTransientError("v-domain", "u"); },
     "domain:v-domain"},
    {20069, "LogLogDBReset", [] { LogLogDBReset("u"); }, ""},
    {20070, "LogAgentSyncFailed", [] { LogAgentSyncFailed("v-name", 0LL, "u"); },
     "name:v-name days:0"},
    {30001, "LogError", [] { LogError("v-details", "u"); }, "details:v-details"},
    {30002, "LogWarning", [] { LogWarning("v-details", "u"); }, "details:v-details"},
    {30003, "LogNotice", [] { LogNotice("v-details", "u"); }, "details:v-details"},
    {30004, "LogInfo", [] { LogInfo("v-details", "u"); }, "details:v-details"},
};

// Walks the whole table in a single test, so a new catalogue function is covered by adding a row.
TEST_F(CatalogueTest, EveryFunctionLogsItsCodeUserAndExactDetails) {
    for (const Row& row : kRows) {
        // Puts the function's name into failure messages, which would otherwise point at the same
        // line for all rows.
        SCOPED_TRACE(row.function);
        // Drops the events of the previous row; otherwise the count below would grow with each
        // turn and seen[0] would stay the first row's event.
        writer->clear();
        row.raise();
        std::vector<SeenEvent> seen = writer->events();
        // Fatal on purpose: seen[0] must not be read from an empty vector. A failure here also
        // ends the walk, so later rows are not run, while a failed EXPECT below lets the loop go
        // on.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, row.code);
        EXPECT_EQ(seen[0].user, "u");
        EXPECT_EQ(seen[0].details, row.details);
        // The schema knows every code of the catalogue.
        EXPECT_FALSE(seen[0].message.empty());
    }
}

// An item without a value disappears together with its name and its separating blank, wherever it
// stands in the list. Zero, negative numbers and ordinal 0 do count as values and are printed.
TEST_F(CatalogueTest, EmptyValuesAreLeftOutWithoutStrayBlanks) {
    // Like Row but without a code, since these cases vary the arguments of a few functions and
    // look at the details and the user alone.
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* details;
    };
    // With a first item of "" and a second of "new" the result is "newName:new", with no leading
    // blank; the other way round there is no trailing one. A default-constructed IPAddress counts
    // as empty, so ip is missing between name and type. Values are not quoted or escaped: a cause
    // of "cause: power" yields "cause:cause: power".
    const Case cases[] = {
        {"all empty", [] { LogDuplicateVolumeName("", "", ""); }, ""},
        {"first empty", [] { LogDuplicateVolumeName("", "new", ""); }, "newName:new"},
        {"last empty", [] { LogDuplicateVolumeName("old", "", ""); }, "oldName:old"},
        {"invalid address", [] { LogConnectedToPortal("p1", IPAddress(), 0, ""); },
         "name:p1 type:Management"},
        {"zero and negative integers",
         [] { LogConnectionToPortalFailed("p", IPAddress(), 1, "", 0, -30, ""); },
         "name:p type:Backup retry:0 nextRetryDelay:-30"},
        {"blanks and colons kept", [] { LogFSCKStopped("vol 1", "cause: power", ""); },
         "volume:vol 1 cause:cause: power"},
        {"no items", [] { LogLogDBReset(""); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer->clear();
        c.raise();
        std::vector<SeenEvent> seen = writer->events();
        // An event is still raised when all of its items are empty; leaving out values must not
        // leave out the event.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].details, c.details);
        // An empty user is passed on as it is, with no default name put in its place.
        EXPECT_EQ(seen[0].user, "");
    }
}

// The ordinal has to be resolved to its name before anything is logged, so a bad one leaves no
// half-built event behind. Both ends are tried: 99 lies above the enum and -1 below it.
TEST_F(CatalogueTest, AnOrdinalOutsideTheEnumThrowsAndLogsNothing) {
    EXPECT_THROW(LogUserLoggedIn(99, "10.0.0.1", "admin"), DBException);
    // -1 is also the value that carries an ordinal the schema lacks, so such a value is refused
    // here instead of being logged.
    EXPECT_THROW(LogAuditLog("Setting", -1, "x", "admin"), DBException);
    // Relies on the writer starting out empty, since nothing is cleared in this test.
    EXPECT_TRUE(writer->events().empty());
}

// Goes past the writer to the stored row: the details are kept as one string, and reading the
// event through the tree has to split that string back into the items of its class.
TEST_F(CatalogueTest, StoredEventsReadBackItemByItem) {
    // The integers are, in order, totalFiles 10, totalSize 2048, changedFiles 3, changedSize 100,
    // transferredFiles 3 and transferredSize 90. Ordinal 0 of syncMode is Backup.
    LogBackupEnded(0, kTime, 1, 0, "done: all files", 10, 2048, 3, 100, 3, 90, "snap 7", "admin");
    DataSet logs = all().get("logs");
    // Guards the get(0) below, and shows that nothing but this event was stored.
    ASSERT_EQ(logs.length(), 1);
    DataSet event = logs.get(0);
    // The tree names the event by its schema class, found through the code, and not by the
    // function that raised it.
    EXPECT_STREQ(event.getClass(), "BackupEndedLog");
    EXPECT_EQ(event.get("username").value(), "admin");
    EXPECT_EQ(event.get("syncMode").value(), "Backup");
    // Holds both a colon and blanks, the two separators of the details text, so cutting the string
    // at each of them would lose part of the value.
    EXPECT_EQ(event.get("resultMsg").value(), "done: all files");
    EXPECT_EQ(event.get("changedSize").value(), "100");
    // The last item, with a blank inside: the value has to reach to the end of the details text.
    EXPECT_EQ(event.get("snapshot").value(), "snap 7");
}

}  // namespace
