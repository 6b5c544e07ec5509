// SIGKILL of the daemon at chosen points of a backup and of a restore,
// each point set by the portal's transcript: the portal holds the nth
// request of a message type, and the daemon is killed while it waits for
// the answer. After each restart the configuration is intact, the caches
// open, the next backup completes and the newest snapshot restores
// byte-identically; a killed restore leaves every file either as it was or
// as restored, never in part. The verdict of every point is printed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace runchecks;
using backupdaemon::get;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using wholecli::randomBytes;

namespace {

// Where to kill: while the portal holds the nth request (counted within the
// run) of a message type.
struct KillPoint {
    const char* where;
    int type;
    int nth;
};

const int kFiles = 6;
const size_t kBigFile = 3u << 20;

// The shares: small files and one large enough for a chunk map.
void writeTree(CliBackupDaemon& d, int round) {
    for (int i = 0; i < kFiles; ++i)
        d.writeFile("docs/file" + std::to_string(i), randomBytes(20000 + 1000 * i + round, 10 * round + i + 1));
    d.writeFile("media/big", randomBytes(kBigFile + static_cast<size_t>(round), 1000 + round));
}

struct Verdict {
    std::string where, phase, killedAt, config, caches, nextBackup, restore, files;
};

void printVerdicts(const std::vector<Verdict>& verdicts) {
    printf("\n%-34s %-8s %-10s %-7s %-8s %-12s %-10s %s\n", "kill point", "run", "killed", "config", "caches",
           "next backup", "restore", "files after the kill");
    for (const Verdict& v : verdicts)
        printf("%-34s %-8s %-10s %-7s %-8s %-12s %-10s %s\n", v.where.c_str(), v.phase.c_str(), v.killedAt.c_str(),
               v.config.c_str(), v.caches.c_str(), v.nextBackup.c_str(), v.restore.c_str(), v.files.c_str());
    fflush(stdout);
}

class Crashes {
public:
    Crashes() : copy("backed-up"), before("before-restore") {}

    void bringUp() {
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        writeTree(d, 0);
    }

    // Holds the point's request, starts the run with start, kills the
    // daemon once the portal holds it: "yes", or "run ended first".
    std::string killAt(const KillPoint& p, const std::function<void()>& start) {
        int sent = requestsByType(transcript(d))[p.type];
        setFault(d, p.type, std::to_string(sent + p.nth) + ":hold");
        int ends = d.ends();
        start();
        bool held = waitUntil(
            [&] {
                RealTime::sleepMs(20);
                return !faultPending(d, p.type) || (p.type != 40 && d.ends() > ends);
            },
            std::chrono::seconds(90));
        bool taken = !faultPending(d, p.type);
        clearFault(d, p.type);
        kill9(d);
        return held && taken ? "yes" : "run ended first";
    }

    // After a restart: the settings made at the start, caches that SQLite
    // finds whole (or none, to be rebuilt), the daemon logged in again.
    void restart(Verdict& v) {
        for (const char* share : kShares) {
            std::string cache = d.storage() + "/" + share + "/.zylor/cloudCache.db";
            std::string check = access(cache.c_str(), F_OK) == 0 ? integrity(cache) : "ok";
            if (check != "ok") v.caches = std::string(share) + ": " + check;
        }
        if (v.caches.empty()) v.caches = "ok";
        ASSERT_NO_FATAL_FAILURE(d.start());
        bool config = item(get(d.c(), "/config/services"), "user") == "alice" &&
                      item(get(d.c(), "/config/backup"), "encryptionMode") == "None" &&
                      item(get(d.c(), "/config/services"), "serverName") == "127.0.0.1";
        v.config = config ? "intact" : "LOST";
        EXPECT_TRUE(config) << v.where;
        EXPECT_EQ(v.caches, "ok") << v.where;
        ASSERT_TRUE(d.awaitOK()) << v.where << "\n" << d.daemon->output();
    }

    // The next backup completes; its snapshot restores as the shares are.
    void backupAndRestore(Verdict& v) {
        RunEnd end = backup(d, std::chrono::seconds(100));
        v.nextBackup = end.ended ? end.rc : "(no end)";
        EXPECT_EQ(end.rc, "OK") << v.where << ": " << end.message << "\n" << d.daemon->output();
        copyShares(d, copy.path());
        v.restore = restoreMatches(d, newestSnapshot(d), copy.path());
        EXPECT_EQ(v.restore, "yes") << v.where << "\n" << d.daemon->output();
    }

    Verdict backupPoint(const KillPoint& p, int round) {
        Verdict v{p.where, "backup", "", "", "", "", "", "-"};
        writeTree(d, round);
        v.killedAt = killAt(p, [&] { EXPECT_EQ(sync(d, "start").code, 200); });
        if (v.killedAt != "yes") {
            // The run sent fewer requests of the type than the point needs
            // (seen once on a loaded machine): once more on a fresh tree.
            restart(v);
            if (testing::Test::HasFatalFailure()) return v;
            // A run the kill cut short runs again at the attach: followed to
            // its end, so that the next start, and the tree it reads, are
            // the point's.
            RunEnd settled = backup(d, std::chrono::seconds(100));
            EXPECT_TRUE(settled.ended) << v.where << ": " << settled.message << "\n" << d.daemon->output();
            writeTree(d, round + 1000);
            v.killedAt = killAt(p, [&] { EXPECT_EQ(sync(d, "start").code, 200); });
        }
        EXPECT_EQ(v.killedAt, "yes") << v.where;
        restart(v);
        if (!testing::Test::HasFatalFailure()) backupAndRestore(v);
        return v;
    }

    // The shares are changed after the newest snapshot; its restore is
    // killed. Each file is then the changed one or the snapshot's, whole.
    Verdict restorePoint(const KillPoint& p, int round) {
        Verdict v{p.where, "restore", "", "", "", "", "", ""};
        const std::string snapshot = newestSnapshot(d);
        copyShares(d, copy.path());
        writeTree(d, round);
        copyShares(d, before.path());
        v.killedAt = killAt(p, [&] { EXPECT_EQ(startRestore(d, snapshot).code, 200); });
        EXPECT_EQ(v.killedAt, "yes") << v.where;
        int restored = 0, old = 0;
        std::string torn;
        for (const char* share : kShares) {
            for (const std::string& name : filesOf(copy.path() + "/" + share)) {
                std::string here = portalprogram::slurp(d.storage() + "/" + share + "/" + name);
                if (here == portalprogram::slurp(copy.path() + "/" + share + "/" + name)) ++restored;
                else if (here == portalprogram::slurp(before.path() + "/" + share + "/" + name)) ++old;
                else torn += std::string(share) + "/" + name + " ";
            }
        }
        v.files = torn.empty() ? std::to_string(restored) + " restored, " + std::to_string(old) + " as before"
                               : "TORN: " + torn;
        EXPECT_EQ(torn, "") << v.where;
        restart(v);
        if (testing::Test::HasFatalFailure()) return v;
        v.restore = restoreMatches(d, snapshot, copy.path());
        EXPECT_EQ(v.restore, "yes") << v.where << "\n" << d.daemon->output();
        v.nextBackup = "-";
        return v;
    }

    static std::vector<std::string> filesOf(const std::string& dir) {
        std::vector<std::string> names;
        FILE* p = popen(("cd '" + dir + "' && find . -type f ! -path './.zylor/*' | sort").c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            names.push_back(name.substr(2));
        }
        if (p) pclose(p);
        return names;
    }

    // The engine's wait for a lost portal connection, shortened.
    CliBackupDaemon d{std::vector<std::string>{}, {{"ZYLOR_RECONNECT_WAIT_MS", "300"}}};
    TempDir copy, before;
};

struct Group {
    const char* name;
    std::vector<KillPoint> backup;
    std::vector<KillPoint> restore;
};

// 20 points over a backup and 10 over a restore, a few to a daemon.
const Group kGroups[] = {
    {"BackupStartAndScan",
     {{"start of the snapshot", 90, 1},
      {"first file's start", 50, 1},
      {"first missing-chunk query", 60, 1},
      {"first chunk put", 30, 1},
      {"first file's commit", 70, 1}},
     {}},
    {"BackupBetweenFiles",
     {{"second file's start", 50, 2},
      {"third file's commit", 70, 3},
      {"fourth file's start", 50, 4},
      {"fifth file's chunk query", 60, 5},
      {"sixth file's commit", 70, 6}},
     {}},
    {"BackupInsideAMap",
     {{"large file's chunk 3", 30, 3},
      {"large file's chunk 10", 30, 10},
      {"large file's chunk 25", 30, 25},
      {"large file's map commit", 70, 7},
      {"large file's last chunk", 30, 40}},
     {}},
    {"BackupCommitAndEnd",
     {{"last file's commit", 70, 8},
      {"end of the snapshot", 100, 1},
      {"cache check's snapshot query", 110, 1},
      {"second file's commit", 70, 2},
      {"first file's chunk 2", 30, 2}},
     {}},
    {"RestoreListing",
     {},
     {{"restore's first listing", 170, 1},
      {"restore's metadata", 130, 1},
      {"restore's first chunk", 40, 1},
      {"restore's chunk 2", 40, 2},
      {"restore's chunk 4", 40, 4}}},
    {"RestoreChunks",
     {},
     {{"restore's chunk 6", 40, 6},
      {"restore's chunk 10", 40, 10},
      {"restore's chunk 20", 40, 20},
      {"restore's chunk 30", 40, 30},
      {"restore's last chunks", 40, 45}}},
};

void PrintTo(const Group& g, std::ostream* os) { *os << g.name; }

class ZylordCrashTest : public testing::TestWithParam<Group> {};

}  // namespace

TEST_P(ZylordCrashTest, KilledAndRestartedLosesNothing) {
    ZYLOR_IN_NET_NAMESPACE();
    const Group& g = GetParam();
    Crashes c;
    ASSERT_NO_FATAL_FAILURE(c.bringUp());
    if (!g.restore.empty()) {
        // A snapshot to restore.
        ASSERT_EQ(backup(c.d).rc, "OK") << c.d.daemon->output();
    }
    std::vector<Verdict> verdicts;
    int round = 1;
    for (const KillPoint& p : g.backup) {
        verdicts.push_back(c.backupPoint(p, round++));
        if (HasFatalFailure()) break;
    }
    for (const KillPoint& p : g.restore) {
        if (HasFatalFailure()) break;
        verdicts.push_back(c.restorePoint(p, round++));
    }
    printVerdicts(verdicts);
    expectCleanExit(c.d);
}

INSTANTIATE_TEST_SUITE_P(Points, ZylordCrashTest, testing::ValuesIn(kGroups),
                         [](const testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });
