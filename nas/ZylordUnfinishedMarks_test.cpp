// Where the device keeps which snapshots its backups did not finish, and
// what becomes of that when the store can't take it: the marks are written
// in the store's folder with the store's helper around each write, and a
// backup whose mark can't be stored (a full store) fails before it changes
// anything, saying why. However many backups are cut off in a row, a
// restore without an id takes the last completed backup.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/SmallStore.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using wholecli::SmallStore;
using zylorctl::ctl;
using zylorctl::snapshotLine;
using zylorctl::CtlRun;

namespace {

// How the store refuses a write outside the helper's calls, or at all.
enum class Store { Full, Gated };

struct StoreCase {
    const char* name;
    Store store;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// The store's folder as the appliance's helper keeps it: writable only
// between its "enable" and "disable" (the stand-in makes it immutable
// outside them), shut from the first start on. Opened again before the
// folders go.
class GatedStore {
public:
    explicit GatedStore(CliBackupDaemon& d) : mFolder(d.dirs.dbDir()) {
        std::string script = portalprogram::slurp(buildpaths::source("/nas/device/tests/zylor-conf-access"));
        const std::string helper = d.dirs.root() + "/bin/zylor-conf-access";
        std::ofstream(helper) << script;
        chmod(helper.c_str(), 0755);
    }
    ~GatedStore() { open(); }
    void open() { runchecks::shell("chattr -i '" + mFolder + "' 2>/dev/null"); }
    void close() { runchecks::shell("chattr +i '" + mFolder + "' 2>/dev/null"); }
    GatedStore(const GatedStore&) = delete;
    GatedStore& operator=(const GatedStore&) = delete;
    // Whether the folder refuses a file made outside the helper's calls now.
    bool shut() const {
        const std::string probe = mFolder + "/probe";
        FILE* made = fopen(probe.c_str(), "w");
        if (made) {
            fclose(made);
            unlink(probe.c_str());
            return false;
        }
        return errno == EPERM;
    }

private:
    std::string mFolder;
};

// The portal's rules for one cut-off backup: it holds the first file's
// transaction (the old names' deletions have gone, no new name has).
void holdFirstFile(CliBackupDaemon& d, const std::string& gate) {
    runchecks::setFault(d, cloudproto::kStartFileTransaction, "gate=" + gate);
}

// When the portal ended snapshot (milliseconds), 0 while it has not.
long long portalEnded(CliBackupDaemon& d, const std::string& snapshot) {
    sqlite3* db = nullptr;
    long long ended = 0;
    if (sqlite3_open_v2((d.state.path() + "/cloud/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ended FROM snapshots WHERE id = ?1;", -1, &q, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(q, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(q) == SQLITE_ROW) ended = sqlite3_column_int64(q, 0);
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return ended;
}

class ZylordUnfinishedMarksTest : public testing::TestWithParam<StoreCase> {};

// A backup killed (a power cut) amid its moves, on a store that takes no
// write outside its helper's calls or none at all: after the restart a
// restore without an id gives back the last completed backup, whole. The
// daemon starts on the shut store, and after the restart reads back the
// settings and marks it stored there.
TEST_P(ZylordUnfinishedMarksTest, AMarkTheStoreCantTakeNeverLetsACutSnapshotPassAsFinished) {
    ZYLOR_IN_NET_NAMESPACE();
    const Store kind = GetParam().store;
    std::vector<std::pair<std::string, std::string>> env;
    if (kind == Store::Gated) env.push_back({"ZYLOR_CONF_ACCESS_GATE", "1"});
    CliBackupDaemon d({}, env);
    std::unique_ptr<SmallStore> small;
    std::unique_ptr<GatedStore> gated;
    std::string why;
    if (kind == Store::Full) {
        small.reset(new SmallStore(d.dirs.dbDir()));
        if (!small->mounted(why)) GTEST_SKIP() << why;
    } else {
        gated.reset(new GatedStore(d));
        gated->close();
        if (!gated->shut()) GTEST_SKIP() << "the store's folder can't be made immutable here (chattr)";
    }
    TempDir finishedCopy("finished");
    mkdir((d.storage() + "/docs/dir").c_str(), 0755);
    d.writeFile("docs/a.txt", "a, first version\n");
    d.writeFile("docs/b.txt", "b, first version\n");
    d.writeFile("docs/dir/c.txt", "c, in a folder that moves\n");
    d.writeFile("media/m.bin", "media that stays\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    if (gated) {
        EXPECT_TRUE(gated->shut());
    }
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string finished = runchecks::backUpAndCopy(d, finishedCopy.path());
    ASSERT_NE(finished, "") << d.daemon->output();

    ASSERT_EQ(rename((d.storage() + "/docs/a.txt").c_str(), (d.storage() + "/docs/a-renamed.txt").c_str()), 0);
    ASSERT_EQ(rename((d.storage() + "/docs/dir").c_str(), (d.storage() + "/media/dir").c_str()), 0);
    d.writeFile("docs/b.txt", "b, second version\n");
    if (small) small->fill();
    const int endsBefore = d.ends();
    holdFirstFile(d, "held");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    // The run either reaches its first file or ends before it.
    ASSERT_TRUE(waitUntil(
        [&] { return !runchecks::faultPending(d, cloudproto::kStartFileTransaction) || d.ends() > endsBefore; },
        std::chrono::seconds(120)))
        << d.daemon->output();
    if (kind == Store::Full) {
        // Failed before its snapshot started, naming the store's reason, in
        // the status too.
        EXPECT_TRUE(runchecks::faultPending(d, cloudproto::kStartFileTransaction)) << d.daemon->output();
        ASSERT_TRUE(d.awaitEnd(endsBefore)) << d.daemon->output();
        EXPECT_TRUE(has(d.lastSync("lastSyncResult"), "the device's store is full")) << d.lastSync("lastSyncResult");
        EXPECT_TRUE(has(d.lastSync("lastSyncResult"), d.dirs.dbDir())) << d.lastSync("lastSyncResult");
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "the device's store is full")) << status.output;
        EXPECT_EQ(d.newestSnapshot(), finished);
    } else {
        EXPECT_NE(d.newestSnapshot(), finished);
    }
    // The power goes; the device comes back (the store as it was). The
    // backup its attach runs again fails before its snapshot starts: the
    // folder stays as the cut left it.
    runchecks::kill9(d);
    // Shut as the helper's last "disable" left it.
    if (gated) gated->close();
    runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_TRUE(d.awaitNoRun()) << d.daemon->output();
    EXPECT_FALSE(has(d.daemon->output(), "No stored configuration")) << d.daemon->output();
    if (gated) {
        EXPECT_TRUE(gated->shut());
    }

    runchecks::emptyShares(d);
    CtlRun newest = ctl(d, "restore --timeout 120");
    EXPECT_EQ(newest.code, 0) << newest.output;
    EXPECT_TRUE(has(newest.output, "Restoring snapshot " + finished + " of ")) << newest.output;
    EXPECT_TRUE(runchecks::sharesEqual(d, finishedCopy.path())) << newest.output;
    if (small) small->makeRoom();
    runchecks::expectCleanExit(d);
}

const StoreCase kStores[] = {{"Full", Store::Full}, {"Gated", Store::Gated}};

INSTANTIATE_TEST_SUITE_P(Stores, ZylordUnfinishedMarksTest, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// More backups cut off in a row than the device keeps marks for (a move a
// nightly window ends every night): none of their snapshots is ever taken
// for a finished one, and each is listed unfinished.
TEST(ZylordUnfinishedMarksManyTest, MoreCutOffBackupsThanMarksKeptStillRestoreTheLastCompletedOne) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    TempDir finishedCopy("finished");
    mkdir((d.storage() + "/docs/old").c_str(), 0755);
    d.writeFile("docs/old/a.txt", "a\n");
    d.writeFile("docs/old/b.txt", "b\n");
    d.writeFile("media/m.bin", "media that stays\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string finished = runchecks::backUpAndCopy(d, finishedCopy.path());
    ASSERT_NE(finished, "") << d.daemon->output();

    ASSERT_EQ(rename((d.storage() + "/docs/old").c_str(), (d.storage() + "/docs/new").c_str()), 0);
    const int kCuts = 40;  // above the 32 marks the list keeps
    std::vector<std::string> cut;
    for (int i = 0; i < kCuts; ++i) {
        const std::string gate = "held" + std::to_string(i);
        holdFirstFile(d, gate);
        const int endsBefore = d.ends();
        ASSERT_EQ(runchecks::sync(d, "start").code, 200);
        ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartFileTransaction)) << d.daemon->output();
        ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
        portalprogram::openGate(d.state.path(), gate);
        ASSERT_TRUE(d.awaitEnd(endsBefore)) << d.daemon->output();
        ASSERT_EQ(d.lastSync("lastSyncResult"), "Canceled by user");
        cut.push_back(d.newestSnapshot());
    }

    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    for (const std::string& id : cut) {
        EXPECT_TRUE(has(snapshotLine(listed.output, id), "unfinished")) << id << "\n" << listed.output;
    }
    // Across a restart too.
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_TRUE(d.awaitNoRun()) << d.daemon->output();
    runchecks::shell("rm -rf '" + d.storage() + "/docs/new'");
    CtlRun newest = ctl(d, "restore --timeout 120");
    EXPECT_EQ(newest.code, 0) << newest.output;
    EXPECT_TRUE(has(newest.output, "Restoring snapshot " + finished + " of ")) << newest.output;
    EXPECT_TRUE(runchecks::sharesEqual(d, finishedCopy.path())) << newest.output;
    runchecks::expectCleanExit(d);
}

// Whether the attach after the restart can read which snapshot is the
// portal's latest.
struct EndCase {
    const char* name;
    bool currentReadable;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ZylordUnfinishedEndTest : public testing::TestWithParam<EndCase> {};

// The device stops after its backup sent the End Snapshot, and the portal
// then ends the snapshot complete. After the restart the status and the
// snapshot list agree: the attach reads the portal's record and its latest
// snapshot, and that snapshot is finished (a restore without an id takes
// it); when the latest can't be read, both say it is not confirmed.
TEST_P(ZylordUnfinishedEndTest, ARunKilledAfterItsEndIsFinishedOrUnconfirmedInStatusAndListAlike) {
    ZYLOR_IN_NET_NAMESPACE();
    const bool readable = GetParam().currentReadable;
    CliBackupDaemon d;
    TempDir finishedCopy("finished"), endedCopy("ended");
    d.writeFile("docs/a.txt", "a, first version\n");
    d.writeFile("media/m.bin", "media that stays\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string finished = runchecks::backUpAndCopy(d, finishedCopy.path());
    ASSERT_NE(finished, "") << d.daemon->output();

    d.writeFile("docs/a.txt", "a, second version\n");
    d.writeFile("docs/new.txt", "new\n");
    runchecks::copyShares(d, endedCopy.path());
    portalprogram::shutGate(d.state.path(), cloudproto::kEndSnapshot, "end");
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(d.state.path(), cloudproto::kEndSnapshot)) << d.daemon->output();
    const std::string ended = d.newestSnapshot();
    ASSERT_NE(ended, finished);
    runchecks::kill9(d);
    portalprogram::openGate(d.state.path(), "end");
    ASSERT_TRUE(waitUntil([&] { return portalEnded(d, ended) != 0; }, std::chrono::seconds(120)));

    if (!readable) {
        runchecks::setFault(d, cloudproto::kGetCurrentSnapshot, "error=1500");
        // The backup an unconfirmed end starts waits before its snapshot.
        runchecks::setFault(d, cloudproto::kStartSnapshot, "gate=never");
    }
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    if (readable) ASSERT_TRUE(d.awaitNoRun()) << d.daemon->output();
    else ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kGetCurrentSnapshot)) << d.daemon->output();
    const std::string result = d.lastSync("lastSyncResult");
    CtlRun listed = ctl(d, "snapshots");
    EXPECT_EQ(listed.code, 0) << listed.output;
    CtlRun status = ctl(d, "status");
    if (readable) {
        EXPECT_EQ(result, "Completed successfully");
        EXPECT_TRUE(has(status.output, "last backup: Completed successfully")) << status.output;
        EXPECT_NE(snapshotLine(listed.output, ended), "") << listed.output;
        EXPECT_FALSE(has(snapshotLine(listed.output, ended), "unfinished")) << listed.output;
        runchecks::emptyShares(d);
        CtlRun newest = ctl(d, "restore --timeout 120");
        EXPECT_EQ(newest.code, 0) << newest.output;
        EXPECT_TRUE(has(newest.output, "Restoring snapshot " + ended + " of ")) << newest.output;
        EXPECT_TRUE(runchecks::sharesEqual(d, endedCopy.path())) << newest.output;
        // And at the next start alike.
        ASSERT_EQ(d.stop(), 0);
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        ASSERT_TRUE(d.awaitNoRun()) << d.daemon->output();
        EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
        listed = ctl(d, "snapshots");
        EXPECT_FALSE(has(snapshotLine(listed.output, ended), "unfinished")) << listed.output;
    } else {
        EXPECT_TRUE(has(result, "Not confirmed: the portal's record says \"Completed successfully\"")) << result;
        EXPECT_TRUE(has(status.output, "Not confirmed")) << status.output;
        EXPECT_TRUE(has(snapshotLine(listed.output, ended), "unfinished")) << listed.output;
    }
    runchecks::expectCleanExit(d);
}

const EndCase kEnds[] = {{"Confirmed", true}, {"CurrentUnreadable", false}};

INSTANTIATE_TEST_SUITE_P(Ends, ZylordUnfinishedEndTest, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
