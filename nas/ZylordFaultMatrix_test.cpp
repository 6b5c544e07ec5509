// Portal faults against the running daemon: every cloud message type a
// backup or a restore sends meets each fault the portal can show (an error
// reply that is transient, one that is permanent, "Invalid transaction ID"
// on a file transaction, a reply that never comes, the link cut in the
// middle of a reply, a reply longer than the daemon keeps). Each run ends
// with its result; afterwards the next backup sends what the portal lacks,
// and the portal's newest snapshot restores byte-identically (every file
// made on the way is kept, so one that a fault lost from the portal while
// the cache counted it stored shows, and one deleted that the snapshot
// still held would come back).
// One daemon per fault; the table of what happened is printed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace runchecks;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using wholecli::randomBytes;

namespace {

const char kNotAnswering[] = "The ZYLOR Portal is not answering:";

struct Fault {
    const char* name;
    const char* action;
};

const Fault kFaults[] = {
    {"transient error 1500", "error=1500"},
    {"permanent error 500", "error=500"},
    {"invalid transaction 1001", "error=1001"},
    {"reply never comes", "hold"},
    {"link cut mid-reply", "cut"},
    {"reply over 128 MiB", "oversized"},
};

// The messages of one file's transaction: start, missing chunks, block put, commit.
const std::set<int> kFileTransaction = {50, 60, 30, 70};
// The deletion of the files gone since the last run.
const int kDeleteFilesList = 190;
// The messages a restore reads the snapshot with: listing, metadata, chunks.
const std::set<int> kRestoreTransfer = {170, 130, 40};

struct Row {
    std::string fault, phase;
    int type = 0;
    std::string rc, message, next, identical;
};

void printTable(const std::vector<Row>& rows) {
    printf("\n%-26s %-8s %-5s %-16s %-44s %-28s %s\n", "fault", "run", "type", "result", "message",
           "next run sent", "restore identical");
    for (const Row& r : rows)
        printf("%-26s %-8s %-5d %-16s %-44s %-28s %s\n", r.fault.c_str(), r.phase.c_str(), r.type, r.rc.c_str(),
               r.message.substr(0, 44).c_str(), r.next.c_str(), r.identical.c_str());
    fflush(stdout);
}

class Matrix {
public:
    Matrix() : copy("backed-up"), before("before-restore") {}

    void bringUp() {
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        // A link the portal cut is connected again after a second, not 30;
        // the connector takes the interval when the daemon starts.
        DataSet services = backupdaemon::servicesSettings(d.c());
        services.set("transientErrorReconnectInterval", DataSet("1"));
        ASSERT_EQ(d.c().call(1, "/config/services", DataSet::toXML(services)).code, 200);
        // The daemon retries a transiently failed run after retryInterval;
        // the matrix starts every run itself, and a retry that came first
        // would take the next run's place.
        ASSERT_NO_FATAL_FAILURE(d.holdRetries());
        expectCleanExit(d);
        ASSERT_NO_FATAL_FAILURE(d.start());
        ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        mkdir((d.storage() + "/docs/sub").c_str(), 0755);
        d.writeFile("docs/a", randomBytes(70000, 1));
        d.writeFile("docs/sub/b", randomBytes(300000, 2));
        d.writeFile("media/clip", randomBytes(40000, 3));
        // Deleted by the first change: every backup of a change deletes one.
        d.writeFile("media/brief0", randomBytes(3000, 300));
        ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    }

    // A change for the next backup to send: one file rewritten, one new
    // and kept, one new that the next change deletes.
    void change() {
        ++mRound;
        const std::string n = std::to_string(mRound);
        d.writeFile("docs/a", randomBytes(70000 + mRound, 100 + mRound));
        d.writeFile("docs/keep" + n, randomBytes(5000 + mRound, 200 + mRound));
        d.writeFile("media/brief" + n, randomBytes(3000, 300 + mRound));
        unlink((d.storage() + "/media/brief" + std::to_string(mRound - 1)).c_str());
    }

    // A backup of a change with fault on type; a stall is ended by a
    // cancel once the portal holds the request.
    // perRun: how many of type a backup of a change sends; the fault
    // meets the last, a file's (the first are the folders').
    Row backupRow(const Fault& f, int type, int perRun) {
        Row row{f.name, "backup", type, "", "", "", "at the end"};
        change();
        int seen = requestsByType(transcript(d))[type];
        setFault(d, type, std::to_string(seen + perRun) + ":" + f.action);
        RunEnd end;
        if (std::string(f.action) == "hold") {
            int before = d.ends();
            EXPECT_EQ(sync(d, "start").code, 200);
            bool taken = waitUntil([&] { return !faultPending(d, type) || d.ends() > before; }, std::chrono::seconds(60));
            EXPECT_TRUE(taken);
            EXPECT_EQ(sync(d, "cancel").code, 200);
            end.ended = d.awaitEnd(before, std::chrono::seconds(60));
            end.rc = d.lastSync("lastSyncRC");
            end.message = d.lastSync("lastSyncResult");
        } else {
            end = backup(d, std::chrono::seconds(100));
        }
        bool met = !faultPending(d, type);
        clearFault(d, type);
        row.rc = end.ended ? end.rc : "(no end)";
        row.message = met ? end.message : "(type not sent)";
        EXPECT_TRUE(end.ended) << row.fault << " on " << type << ": " << end.message << "\n" << d.daemon->output();
        if (!end.ended) return row;
        if (std::string(f.action) == "hold") {
            // A request the portal held past the cancel's grace leaves it
            // taken as not answering until a link hears it again.
            const std::string now = d.status();
            EXPECT_TRUE(now == "OK" || now.compare(0, 34, kNotAnswering) == 0) << now;
            afterwards(row);
            EXPECT_TRUE(d.awaitOK()) << d.status() << "\n" << d.daemon->output();
            return row;
        }
        EXPECT_TRUE(d.awaitOK()) << d.daemon->output();
        afterwards(row);
        return row;
    }

    // A restore of the newest snapshot into emptied shares with fault on
    // type; then a restore without.
    Row restoreRow(const Fault& f, int type) {
        Row row{f.name, "restore", type, "", "", "", ""};
        std::string snapshot = newestSnapshot(d);
        copyShares(d, copy.path());
        // Files the restore must replace whole or leave as they are.
        ++mRound;
        d.writeFile("docs/a", randomBytes(1000, 400 + mRound));
        d.writeFile("docs/sub/b", randomBytes(200000, 500 + mRound));
        copyShares(d, before.path());
        setFault(d, type, f.action);
        // A status query that meets the fault fails within its bound; the
        // restore's own messages are those of its transfer.
        const long long after = d.newestTaskId("Restore");
        wirebytes::Response started = startRestore(d, snapshot);
        if (kRestoreTransfer.count(type)) {
            EXPECT_EQ(started.code, 200) << started.body;
        }
        // The end of this restore's own task: the last row's, ended, is
        // still listed, and a refused start has none.
        auto ownEnd = [&](std::chrono::seconds limit) {
            if (started.code != 200) return "refused (" + std::to_string(started.code) + ")";
            std::string now;
            waitUntil(
                [&] {
                    RealTime::sleepMs(50);
                    if (d.newestTaskId("Restore") <= after) return false;
                    now = item(d.task("Restore"), "status");
                    return daemonruns::ended(now);
                },
                limit);
            return daemonruns::ended(now) ? now : std::string();
        };
        std::string status;
        if (std::string(f.action) == "hold") {
            bool taken = waitUntil([&] { return !faultPending(d, type); }, std::chrono::seconds(30));
            EXPECT_TRUE(taken || !kRestoreTransfer.count(type));
            EXPECT_EQ(d.c().call(3, "/status/sync", backupdaemon::command("restorecancel", {})).code, 200);
            status = ownEnd(std::chrono::seconds(60));
        } else {
            status = ownEnd(std::chrono::seconds(100));
        }
        awaitRestoreGone(d);
        bool met = !faultPending(d, type);
        clearFault(d, type);
        row.rc = status.empty() ? "(no end)" : status;
        row.message = met ? "-" : "(type not sent)";
        EXPECT_FALSE(status.empty()) << row.fault << " on " << type << "\n" << d.daemon->output();
        if (std::string(f.action) == "hold") {
            // A request held past the cancel's grace on the run's link leaves
            // the portal taken as not answering until the next run hears it.
            const std::string now = d.status();
            EXPECT_TRUE(now == "OK" || now.compare(0, 34, kNotAnswering) == 0) << now;
        } else {
            EXPECT_TRUE(d.awaitOK()) << d.daemon->output();
        }
        // No file of the restore is left half written in its place.
        for (const char* share : kShares)
            EXPECT_EQ(torn(share), "") << row.fault << " on " << type << "\n" << d.daemon->output();
        row.next = "restore again";
        row.identical = restoreMatches(d, snapshot, copy.path());
        EXPECT_TRUE(d.awaitOK()) << d.daemon->output();
        EXPECT_EQ(row.identical, "yes") << row.fault << " on " << type << "\n" << d.daemon->output();
        return row;
    }

    // The files of the share that are neither as restored nor as before.
    std::string torn(const char* share) {
        std::string found;
        FILE* p = popen(("cd '" + d.storage() + "/" + share + "' && find . -type f ! -path './.zylor/*'").c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            std::string here = portalprogram::slurp(d.storage() + "/" + share + "/" + name);
            std::string restored = portalprogram::slurp(copy.path() + "/" + share + "/" + name);
            std::string old = portalprogram::slurp(before.path() + "/" + share + "/" + name);
            // The sizes, for telling a short, long or foreign content apart.
            if (here != restored && here != old)
                found += name + " (" + std::to_string(here.size()) + " bytes; the snapshot's " +
                         std::to_string(restored.size()) + ", before " + std::to_string(old.size()) + ") ";
        }
        if (p) pclose(p);
        return found;
    }

    // The next backup completes and sends what was missing.
    void afterwards(Row& row) {
        size_t from = transcript(d).size();
        RunEnd next = backup(d, std::chrono::seconds(100));
        row.next = describe(requestsByType(transcript(d), from));
        EXPECT_EQ(next.rc, "OK") << row.fault << " on " << row.type << ": " << next.message << "\n"
                                 << d.daemon->output();
    }

    // The newest snapshot restores as the shares are.
    std::string restoreCheck() {
        copyShares(d, copy.path());
        return restoreMatches(d, newestSnapshot(d), copy.path());
    }

    // The engine's wait for a lost portal connection and the bound of a
    // status query on a stalled portal, shortened.
    CliBackupDaemon d{std::vector<std::string>{},
                      {{"ZYLOR_RECONNECT_WAIT_MS", "300"}, {"ZYLOR_PORTAL_REPLY_WAIT", "2"}}};
    TempDir copy, before;

private:
    int mRound = 0;
};

// What a backup must end with for a fault on a message of a
// file's transaction.
void expectFileTransactionResult(const Row& r, const Fault& f) {
    const std::string action = f.action;
    if (action == "error=1500") {
        EXPECT_EQ(r.rc, "TransientError") << r.fault << " on " << r.type;
        EXPECT_EQ(r.message, "Backup failed [ 1 files were not backed up ]") << r.fault << " on " << r.type;
    } else if (action == "error=500") {
        EXPECT_EQ(r.rc, "Failed") << r.fault << " on " << r.type;
    } else if (action == "error=1001") {
        // The file is sent again and goes through.
        EXPECT_EQ(r.rc, "OK") << r.fault << " on " << r.type << ": " << r.message;
    } else if (action == "hold") {
        EXPECT_EQ(r.message, "Canceled by user") << r.fault << " on " << r.type;
    }
}

// A refused deletion fails the run as a refused file would, once the
// changed files went (the next run sends none); the files to delete go
// with the next run (the final restore shows them gone).
void expectDeletionResult(const Row& r, const Fault& f) {
    const std::string action = f.action;
    if (action != "error=1500" && action != "error=500") return;
    EXPECT_EQ(r.rc, action == "error=500" ? "Failed" : "TransientError") << r.fault;
    EXPECT_EQ(r.message.rfind("Deleting files from the backup failed: ", 0), 0u) << r.fault << ": " << r.message;
    EXPECT_NE(r.next.find("190x1"), std::string::npos) << r.fault << ": " << r.next;
    EXPECT_EQ((" " + r.next).find(" 50x"), std::string::npos) << r.fault << ": " << r.next;
}

}  // namespace

namespace {

// The daemon after a first backup, and the message types a backup of a
// change sends and those of a restore.
struct Baseline {
    std::map<int, int> backupTypes, restoreTypes;
};

void baseline(Matrix& m, Baseline& b) {
    ASSERT_NO_FATAL_FAILURE(m.bringUp());
    CliBackupDaemon& d = m.d;
    m.change();
    size_t from = transcript(d).size();
    ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    b.backupTypes = requestsByType(transcript(d), from);
    from = transcript(d).size();
    ASSERT_EQ(m.restoreCheck(), "yes") << d.daemon->output();
    b.restoreTypes = requestsByType(transcript(d), from);
    printf("a backup sends %s; a restore sends %s\n", describe(b.backupTypes).c_str(),
           describe(b.restoreTypes).c_str());
    ASSERT_TRUE(b.backupTypes.count(70) && b.backupTypes.count(90) && b.backupTypes.count(kDeleteFilesList) &&
                b.restoreTypes.count(40))
        << describe(b.backupTypes) << " / " << describe(b.restoreTypes);
}

// A fault and the message types it meets (none named: all). A link cut or
// a stall costs reconnects and grace periods, so those are spread over
// daemons of their own, to keep each test short.
struct Case {
    Fault fault;
    std::set<int> types;
    bool others;  // the types not of a file's transaction as well
    const char* name;
    bool restores = true;  // the restore's message types too
    bool backups = true;   // the backup's message types
};

const Case kCases[] = {
    {kFaults[0], {}, true, "TransientError"},
    {kFaults[1], {}, true, "PermanentError"},
    {kFaults[2], {}, true, "InvalidTransaction"},
    {kFaults[3], {30, 60, 50, 70}, false, "ReplyNeverComesInAFileTransaction"},
    {kFaults[3], {}, false, "ReplyNeverComesElsewhere"},
    {kFaults[4], {30}, false, "LinkCutWhileChunksGo"},
    {kFaults[4], {60}, false, "LinkCutAtAChunkQuery"},
    {kFaults[4], {50}, false, "LinkCutAtAFilesStart"},
    {kFaults[4], {70}, false, "LinkCutAtAFilesCommit"},
    {kFaults[4], {}, false, "LinkCutElsewhere", false},
    {kFaults[4], {40, 130, 170}, false, "LinkCutInARestore"},
    {kFaults[4], {110, 150}, false, "LinkCutAtARestoresStatusQuery", true, false},
    {kFaults[5], {130, 170}, false, "OversizedReplyInARestore", true, false},
    {kFaults[0], {kDeleteFilesList}, false, "RefusedDeletion", false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool inScope(const Case& c, int type) {
    if (!c.types.empty()) return c.types.count(type) > 0;
    return c.others || kFileTransaction.count(type) == 0;
}

class ZylordFaultMatrixTest : public testing::TestWithParam<Case> {};

}  // namespace

// One fault on every message type of a backup, each in a run of its own,
// then on every message type of a restore; the newest snapshot restores at
// the end.
TEST_P(ZylordFaultMatrixTest, RunsMeetTheFaultOnEveryMessageType) {
    ZYLOR_IN_NET_NAMESPACE();
    const Case& c = GetParam();
    const Fault& f = c.fault;
    const std::string action = f.action;
    Matrix m;
    Baseline b;
    ASSERT_NO_FATAL_FAILURE(baseline(m, b));
    std::vector<Row> rows;
    for (const auto& t : b.backupTypes) {
        if (!c.backups || !inScope(c, t.first) || (action == "error=1001" && !kFileTransaction.count(t.first)))
            continue;
        rows.push_back(m.backupRow(f, t.first, t.second));
        printf("%s on %d: %s\n", f.name, t.first, rows.back().rc.c_str());
        fflush(stdout);
        if (kFileTransaction.count(t.first)) expectFileTransactionResult(rows.back(), f);
        if (t.first == kDeleteFilesList) expectDeletionResult(rows.back(), f);
        if (HasFatalFailure()) break;
    }
    std::string identical = m.restoreCheck();
    for (Row& r : rows) r.identical = identical;
    EXPECT_EQ(identical, "yes") << m.d.daemon->output();
    for (const auto& t : b.restoreTypes) {
        if (HasFatalFailure() || !c.restores || !inScope(c, t.first) || (action == "error=1001" && t.first != 40))
            continue;
        rows.push_back(m.restoreRow(f, t.first));
        printf("%s on %d in a restore: %s\n", f.name, t.first, rows.back().rc.c_str());
        fflush(stdout);
        // A restore with a failed file or step is a failed restore; the
        // status queries beside it are not the restore's.
        if (action == "cut" && !kRestoreTransfer.count(t.first)) {
            // The restore's link went before its transfer began: it fails
            // at once (the next one, above, completes), never waits for ever.
            EXPECT_EQ(rows.back().rc, "Failed") << rows.back().fault << " on " << t.first;
        } else if (action == "cut" && t.first != 170) {
            // A file's download waits for the link and is tried again.
            EXPECT_EQ(rows.back().rc, "Completed") << rows.back().fault << " on " << t.first;
        } else if (action != "hold" && kRestoreTransfer.count(t.first)) {
            EXPECT_EQ(rows.back().rc, "Failed") << rows.back().fault << " on " << t.first;
        }
        // Failed by the bound on a reply, dropped as it came; the daemon read on.
        if (action == "oversized") {
            EXPECT_NE(m.d.daemon->output().find("longer than 134217728 bytes: dropped"), std::string::npos)
                << m.d.daemon->output();
        }
    }
    printTable(rows);
    expectCleanExit(m.d);
}

INSTANTIATE_TEST_SUITE_P(Faults, ZylordFaultMatrixTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
