// Portal faults against the running daemon: every cloud message type a
// backup or a restore sends meets each fault the portal can show (an error
// reply that is transient, one that is permanent, "Invalid transaction ID"
// on a file transaction, a reply that never comes, the link cut in the
// middle of a reply). Each run ends with its result; afterwards the next
// backup sends what the portal lacks and the portal's newest snapshot
// restores byte-identically. The table of what happened is printed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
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
};

// The messages of one file's transaction: start, missing chunks, block put, commit.
const std::set<int> kFileTransaction = {50, 60, 30, 70};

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
    Matrix() : copy("backed-up") {}

    void bringUp() {
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        mkdir((d.storage() + "/docs/sub").c_str(), 0755);
        d.writeFile("docs/a", randomBytes(70000, 1));
        d.writeFile("docs/sub/b", randomBytes(300000, 2));
        d.writeFile("media/clip", randomBytes(40000, 3));
        ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    }

    // A change for the next backup to send: one file rewritten, one new,
    // the one made before deleted.
    void change() {
        ++mRound;
        d.writeFile("docs/a", randomBytes(70000 + mRound, 100 + mRound));
        d.writeFile("docs/n" + std::to_string(mRound), randomBytes(5000, 200 + mRound));
        unlink((d.storage() + "/docs/n" + std::to_string(mRound - 1)).c_str());
    }

    // A backup of a change with fault on type; a stall is ended by a
    // cancel once the portal holds the request.
    Row backupRow(const Fault& f, int type) {
        Row row{f.name, "backup", type, "", "", "", ""};
        change();
        setFault(d, type, f.action);
        RunEnd end;
        if (std::string(f.action) == "hold") {
            int before = d.ends();
            EXPECT_EQ(sync(d, "start").code, 200);
            bool taken = waitUntil([&] { return !faultPending(d, type) || d.ends() > before; }, std::chrono::seconds(60));
            EXPECT_TRUE(taken);
            EXPECT_EQ(sync(d, "cancel").code, 200);
            end.ended = d.awaitEnd(before, std::chrono::seconds(60));
            end.rc = history(d, "syncLastStatus/lastSyncRC");
            end.message = history(d, "syncLastStatus/lastSyncResult");
        } else {
            end = backup(d, std::chrono::seconds(300));
        }
        bool met = !faultPending(d, type);
        clearFault(d, type);
        row.rc = end.ended ? end.rc : "(no end)";
        row.message = met ? end.message : "(type not sent)";
        EXPECT_TRUE(end.ended) << row.fault << " on " << type << "\n" << d.daemon->output();
        if (!end.ended) return row;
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
        emptyShares(d);
        setFault(d, type, f.action);
        EXPECT_EQ(startRestore(d, snapshot).code, 200);
        std::string status;
        if (std::string(f.action) == "hold") {
            bool taken = waitUntil([&] { return !faultPending(d, type); }, std::chrono::seconds(60));
            EXPECT_TRUE(taken);
            EXPECT_EQ(d.c().call(3, "/status/sync", backupdaemon::command("restorecancel", {})).code, 200);
            status = awaitRestore(d, std::chrono::seconds(60));
        } else {
            status = awaitRestore(d, std::chrono::seconds(300));
        }
        awaitRestoreGone(d);
        bool met = !faultPending(d, type);
        clearFault(d, type);
        row.rc = status.empty() ? "(no end)" : status;
        row.message = met ? item(d.task("Restore"), "result/resultMsg") : "(type not sent)";
        EXPECT_FALSE(status.empty()) << row.fault << " on " << type << "\n" << d.daemon->output();
        EXPECT_TRUE(d.awaitOK()) << d.daemon->output();
        // No file of the restore is left half written in its place.
        for (const char* share : kShares) EXPECT_EQ(unlikeCopy(share), "") << row.fault << " on " << type;
        row.next = "restore again";
        row.identical = restoreMatches(d, snapshot, copy.path());
        EXPECT_EQ(row.identical, "yes") << row.fault << " on " << type << "\n" << d.daemon->output();
        return row;
    }

    // The files of the share that differ from the copy's (absent ones are
    // not counted).
    std::string unlikeCopy(const char* share) {
        std::string found;
        FILE* p = popen(("cd '" + d.storage() + "/" + share + "' && find . -type f ! -path './.zylor/*'").c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            std::string here = portalprogram::slurp(d.storage() + "/" + share + "/" + name);
            std::string there = portalprogram::slurp(copy.path() + "/" + share + "/" + name);
            if (here != there) found += name + " ";
        }
        if (p) pclose(p);
        return found;
    }

    // The next backup completes and sends what was missing; the newest
    // snapshot then restores as the shares are.
    void afterwards(Row& row) {
        size_t from = transcript(d).size();
        RunEnd next = backup(d, std::chrono::seconds(300));
        row.next = describe(requestsByType(transcript(d), from));
        EXPECT_EQ(next.rc, "OK") << row.fault << " on " << row.type << ": " << next.message << "\n"
                                 << d.daemon->output();
        copyShares(d, copy.path());
        row.identical = restoreMatches(d, newestSnapshot(d), copy.path());
        EXPECT_EQ(row.identical, "yes") << row.fault << " on " << row.type << "\n" << d.daemon->output();
    }

    CliBackupDaemon d;
    TempDir copy;

private:
    int mRound = 0;
};

// What the Parts ask of a backup's result for a fault on a message of a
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

}  // namespace

TEST(ZylordFaultMatrixTest, EveryPortalFaultOnEveryMessageOfABackupAndARestore) {
    ZYLOR_IN_NET_NAMESPACE();
    Matrix m;
    ASSERT_NO_FATAL_FAILURE(m.bringUp());
    CliBackupDaemon& d = m.d;

    // The message types a backup of a change sends, and those of a restore.
    m.change();
    size_t from = transcript(d).size();
    ASSERT_EQ(backup(d).rc, "OK") << d.daemon->output();
    std::map<int, int> backupTypes = requestsByType(transcript(d), from);
    copyShares(d, m.copy.path());
    from = transcript(d).size();
    ASSERT_EQ(restoreMatches(d, newestSnapshot(d), m.copy.path()), "yes") << d.daemon->output();
    std::map<int, int> restoreTypes = requestsByType(transcript(d), from);
    printf("a backup sends %s; a restore sends %s\n", describe(backupTypes).c_str(), describe(restoreTypes).c_str());
    ASSERT_TRUE(backupTypes.count(70) && backupTypes.count(90) && restoreTypes.count(40))
        << describe(backupTypes) << " / " << describe(restoreTypes);

    std::vector<Row> rows;
    for (const auto& t : backupTypes) {
        for (const Fault& f : kFaults) {
            if (std::string(f.action) == "error=1001" && !kFileTransaction.count(t.first)) continue;
            rows.push_back(m.backupRow(f, t.first));
            if (kFileTransaction.count(t.first)) expectFileTransactionResult(rows.back(), f);
            if (HasFatalFailure()) break;
        }
    }
    for (const auto& t : restoreTypes) {
        for (const Fault& f : kFaults) {
            if (std::string(f.action) == "error=1001" && !kFileTransaction.count(t.first) && t.first != 40) continue;
            rows.push_back(m.restoreRow(f, t.first));
            const std::string action = f.action;
            // A restore with a failed file or step is a failed restore.
            if (action != "hold" && rows.back().message != "(type not sent)")
                EXPECT_EQ(rows.back().rc, "Failed") << rows.back().fault << " on " << t.first;
        }
    }
    printTable(rows);
    expectCleanExit(d);
}
