// The whole daemon through its local API against the test portal program,
// on two shares that hold every kind of entry: the one-step set, attach and
// folder creation, a backup by hand, restores of everything and of one
// folder under each overwrite mode, what a second backup sends, and a
// backup that the scheduler starts by itself as the daemon's clock moves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/Sanitizers.h"

using namespace wholetest;
using wirebytes::Response;

namespace {

std::string slurp(const std::string& path) { return portalprogram::slurp(path); }

// Files and links below the shares, as a backup counts them.
int filesIn(const std::string& storage) {
    return std::atoi(cloudtest::runCommand("find '" + storage + "' -name .zylor -prune -o \\( -type f -o -type l \\) "
                                           "-print | wc -l")
                         .c_str());
}

// The schema class of the event with that code.
std::string eventClass(int code) {
    std::string schema = slurp(buildpaths::source("/data/etc/schema.xml"));
    size_t meta = schema.find("<meta id=\"code\">" + std::to_string(code) + "</meta>");
    size_t cls = schema.rfind("<class id=\"", meta);
    if (meta == std::string::npos || cls == std::string::npos) return "";
    cls += 11;
    return schema.substr(cls, schema.find('"', cls) - cls);
}

// The names in dir, one line each, sorted.
std::string namesIn(const std::string& dir) { return cloudtest::runCommand("ls -A '" + dir + "' | sort"); }

}  // namespace

// The sanitizer of a sanitized test build reaches the daemon these tests
// start: its binary carries the same runtime, whose reports the tests read.
TEST(ZylordWholeTest, DaemonCarriesTheTestsSanitizer) {
#if defined(ZYLOR_UNDER_TSAN)
    const std::vector<std::string> runtimes = {"__tsan_init"};
#elif defined(ZYLOR_UNDER_ASAN)
    const std::vector<std::string> runtimes = {"__asan_init", "__ubsan_handle_"};
#else
    const std::vector<std::string> runtimes;
#endif
    if (runtimes.empty()) GTEST_SKIP() << "a build without sanitizers";
    const std::string binary = slurp(buildpaths::zylord());
    ASSERT_FALSE(binary.empty());
    for (const std::string& runtime : runtimes) EXPECT_NE(binary.find(runtime), std::string::npos) << runtime;
}

TEST(ZylordWholeTest, OneStepSetBackupAndRestoresOfTwoShares) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(2000);
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string storage = d.dirs.root() + "/storage";

    // One request sets the account and an encrypted backup of both shares.
    Response r = d.easySet({"docs", "media"}, intervalSchedule(24, 0), "Passphrase", WholeDaemon::kPassPhrase);
    ASSERT_EQ(r.code, 200) << r.body << d.daemon->output();
    DataSet answer = DataSet::fromXML(r.body);
    DataSet folders = answer.get("backup").get("directories");
    ASSERT_EQ(folders.length(), 2) << r.body;
    EXPECT_EQ(folders.get(0).value(), "/docs/");
    EXPECT_EQ(folders.get(1).value(), "/media/");
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();
    std::string transcript = d.transcript();
    EXPECT_NE(transcript.find("command attachFolder on /devices/"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("command createBackupFolder on /devices/"), std::string::npos) << transcript;
    EXPECT_EQ(item(get(d.c(), "/proc/backup/status"), "id"), "OK");

    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    DataSet history = get(d.c(), "/proc/backup/history");
    EXPECT_EQ(item(history, "syncLastStatus/lastSyncResult"), "Completed successfully") << d.daemon->output();
    EXPECT_EQ(item(history, "syncLastStatus/lastSyncRC"), "OK");
    EXPECT_EQ(item(history, "totalFiles"), std::to_string(filesIn(storage)));
    std::vector<std::string> snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string snapshot = snapshots[0];

    // What was backed up, kept aside with its modes, times and links.
    TempDir reference("whole-reference");
    ASSERT_EQ(std::system(("cp -a '" + storage + "/docs' '" + storage + "/media' '" + reference.path() + "/'").c_str()),
              0);
    for (const char* share : {"docs", "media"})
        ASSERT_EQ(differences(reference.path() + "/" + share, storage + "/" + share), "") << share;

    // The shares emptied (but for the backup's own folder), then everything restored.
    for (const char* share : {"docs", "media"}) {
        std::string dir = storage + "/" + share;
        ASSERT_EQ(std::system(("find '" + dir + "' -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +").c_str()), 0);
        ASSERT_EQ(namesIn(dir), ".zylor");
    }
    EXPECT_EQ(d.restore(snapshot, "Overwrite"), "Completed") << d.daemon->output();
    for (const char* share : {"docs", "media"}) {
        SCOPED_TRACE(share);
        std::string restored = storage + "/" + share;
        std::string original = reference.path() + "/" + share;
        EXPECT_EQ(differences(original, restored), "");
        EXPECT_EQ(listing(restored), listing(original));
    }

    // One folder restored under each overwrite mode, over a changed file, a
    // missing one and a file the backup never saw; what lies outside the
    // folder is left alone.
    const std::string modes = storage + "/docs/modes";
    struct Case {
        const char* mode;
        const char* changedAfter;  // the changed file's text after the restore
        bool copyBeside;           // the backed-up text beside it, under a time-stamped name
    } cases[] = {
        {"Overwrite", "as backed up\n", false},
        {"KeepBoth", "changed here\n", true},
        {"Skip", "changed here\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        ASSERT_EQ(std::system(("rm -rf '" + modes + "' && cp -a '" + reference.path() + "/docs/modes' '" + storage +
                               "/docs/'")
                                  .c_str()),
                  0);
        d.shares.write("docs/modes/changed.txt", "changed here\n", 0666, 500);
        ASSERT_EQ(unlink((modes + "/missing.txt").c_str()), 0);
        d.shares.write("docs/modes/extra.txt", "only here\n", 0644, 500);
        d.shares.write("docs/one byte", "y", 0600, 500);
        ASSERT_TRUE(d.shares.ok);

        EXPECT_EQ(d.restore(snapshot, k.mode, {"docs/modes"}), "Completed") << d.daemon->output();
        EXPECT_EQ(slurp(modes + "/changed.txt"), k.changedAfter);
        EXPECT_EQ(slurp(modes + "/missing.txt"), "brought back\n");
        EXPECT_EQ(slurp(modes + "/kept.txt"), "never touched\n");
        EXPECT_EQ(slurp(modes + "/extra.txt"), "only here\n");
        EXPECT_EQ(slurp(storage + "/docs/one byte"), "y");
        struct stat st;
        ASSERT_EQ(stat((modes + "/missing.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_mtime, TwoShares::kTime);
        ASSERT_EQ(stat((modes + "/changed.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::string(k.mode) == "Overwrite" ? 0644u : 0666u);

        std::string names = namesIn(modes);
        std::string expected = "changed.txt\nextra.txt\nkept.txt\nmissing.txt";
        if (!k.copyBeside) {
            EXPECT_EQ(names, expected);
            continue;
        }
        // The one name more holds what was backed up.
        std::string beside;
        for (size_t at = 0; at < names.size();) {
            size_t end = names.find('\n', at);
            if (end == std::string::npos) end = names.size();
            std::string name = names.substr(at, end - at);
            if (expected.find(name) == std::string::npos) {
                EXPECT_EQ(beside, "") << names;
                beside = name;
            }
            at = end + 1;
        }
        ASSERT_NE(beside, "") << names;
        EXPECT_NE(beside.find("changed"), std::string::npos) << beside;
        EXPECT_EQ(slurp(modes + "/" + beside), "as backed up\n");
    }
    EXPECT_EQ(d.events("BackupFailedLog").size(), 0u);
    expectCleanExit(d);
}

// A backup of what did not change puts no chunk; one byte replaced in a
// large random file, or one inserted into a large text, sends only the
// chunks around it.
TEST(ZylordWholeTest, SecondBackupSendsOnlyWhatChanged) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(100);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    const int firstPuts = d.blockPuts();
    const std::pair<int, long long> first = d.storedChunks();
    // Every distinct chunk travelled once: the big files alone are dozens.
    EXPECT_GT(firstPuts, 40);
    EXPECT_EQ(first.first, firstPuts);

    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.blockPuts(), firstPuts);
    EXPECT_EQ(d.storedChunks(), first);
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(item(d.task("Backup"), "result/transferredFiles"), "0");

    struct Case {
        const char* name;
        const char* file;
        size_t size;
        bool insert;  // a byte added; else one replaced
    } cases[] = {
        {"one byte replaced in the random file", TwoShares::kBig, TwoShares::kBigSize, false},
        {"one byte inserted into the text", TwoShares::kText, TwoShares::kTextSize, true},
    };
    int offset = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string data = slurp(d.shares.path(k.file));
        ASSERT_EQ(data.size(), k.size);
        const size_t at = k.size / 2 + 12345;
        if (k.insert)
            data.insert(at, 1, '#');
        else
            data[at] = static_cast<char>(data[at] ^ 0x5a);
        d.shares.write(k.file, data, 0640, ++offset);
        ASSERT_TRUE(d.shares.ok);
        const int puts = d.blockPuts();
        const std::pair<int, long long> before = d.storedChunks();

        ASSERT_TRUE(d.backupNow()) << d.daemon->output();
        EXPECT_EQ(item(d.task("Backup"), "result/transferredFiles"), "1");
        const int sent = d.blockPuts() - puts;
        const std::pair<int, long long> after = d.storedChunks();
        // The changed chunk, and at most its neighbours when a boundary moved.
        EXPECT_GE(sent, 1);
        EXPECT_LE(sent, 3);
        EXPECT_EQ(after.first - before.first, sent);
        EXPECT_LT(after.second - before.second, static_cast<long long>(k.size / 8))
            << "bytes sent for a one-byte change";
        printf("[ whole    ] %s: %d of %d chunks sent, %lld bytes\n", k.name, sent, firstPuts,
               after.second - before.second);
    }
    expectCleanExit(d);
}

// An interval backup starts by itself when its time comes on the daemon's
// clock: the history, the events of the run and of each file, and
// /proc/backup show it, and the next interval brings the next run.
TEST(ZylordWholeTest, IntervalBackupRunsByItselfThroughTheScheduler) {
    ZYLOR_IN_NET_NAMESPACE();
    const std::string ended20010 = eventClass(20010), transferred20027 = eventClass(20027);
    ASSERT_EQ(ended20010, "BackupEndedLog");
    ASSERT_EQ(transferred20027, "FileTransferredLog");
    WholeDaemon d(20);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Each file's event is of severity Debug.
    ASSERT_EQ(d.c().call(1, "/config/logging/general/minSeverity", DataSet::toXML(DataSet("Debug"))).code, 200);
    ASSERT_EQ(d.c().call(1, "/config/logging/general/backupLogFilesLevel", DataSet::toXML(DataSet("All"))).code, 200);
    ASSERT_EQ(d.easySet({"docs", "media"}, intervalSchedule(0, 5), "None", nullptr).code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();

    const std::string firstDue = item(get(d.c(), "/proc/backup/backupStatus"), "nextStartTime");
    ASSERT_NE(firstDue, "(absent)");
    ASSERT_NE(firstDue, "(null)");
    EXPECT_EQ(d.ends(), 0);
    // A folder just made holds no run: no last status yet.
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastStartedSync"), "(absent)");

    // Within one interval of the clock the first run comes.
    auto runByClock = [&](int limit) {
        int before = d.ends();
        for (int moved = 0; moved < limit && d.ends() == before && item(d.task("Backup"), "status") != "Running";
             moved += 10)
            if (!d.shiftClock(10)) return false;
        return d.awaitEnd(before);
    };
    ASSERT_TRUE(runByClock(330)) << d.daemon->output();
    const int files = filesIn(d.dirs.root() + "/storage");

    std::vector<DataSet> ended = d.events(ended20010);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(item(ended[0], "executionMode"), "Scheduled");
    EXPECT_EQ(item(ended[0], "resultCode"), "OK");
    EXPECT_EQ(item(ended[0], "transferredFiles"), std::to_string(files));
    std::vector<std::string> snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    std::vector<DataSet> fileEvents = d.events(transferred20027);
    EXPECT_EQ(static_cast<int>(fileEvents.size()), files);
    for (const DataSet& e : fileEvents) {
        EXPECT_EQ(item(e, "snapshot"), snapshots[0]);
        EXPECT_EQ(item(e, "resultCode"), "OK");
    }

    DataSet history = get(d.c(), "/proc/backup/history");
    EXPECT_EQ(item(history, "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(item(history, "totalFiles"), std::to_string(files));
    const std::string started = item(history, "syncLastStatus/lastStartedSync");
    // It ran when it was due, not before (the texts are ISO times).
    EXPECT_GE(started, firstDue);
    DataSet status = get(d.c(), "/proc/backup/backupStatus");
    EXPECT_EQ(item(status, "backupHistory/syncLastStatus/lastStartedSync"), started);
    const std::string secondDue = item(status, "nextStartTime");
    EXPECT_GT(secondDue, started);
    EXPECT_EQ(item(d.task("Backup"), "status"), "Completed");

    // The next interval: a second run by itself, with nothing to send.
    const int puts = d.blockPuts();
    ASSERT_TRUE(runByClock(330)) << d.daemon->output();
    ended = d.events(ended20010);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(item(ended[1], "executionMode"), "Scheduled");
    EXPECT_EQ(item(ended[1], "transferredFiles"), "0");
    EXPECT_GE(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastStartedSync"), secondDue);
    EXPECT_EQ(d.blockPuts(), puts);
    EXPECT_EQ(static_cast<int>(d.events(transferred20027).size()), files);
    EXPECT_EQ(d.events("BackupFailedLog").size(), 0u);
    expectCleanExit(d);
}

// A share removed with the backup's own folder in it and made again (a disk
// replaced, a share emptied with its hidden entries): the next backup starts
// its cache anew, sends only what the cloud lacks, and a restore brings it
// back.
TEST(ZylordWholeTest, ShareMadeAgainWithoutItsCacheIsBackedUpAgain) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(20);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    const std::string storage = d.dirs.root() + "/storage";
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    TempDir reference("whole-reference");
    ASSERT_EQ(std::system(("cp -a '" + storage + "/media' '" + reference.path() + "/' && rm -rf '" +
                           reference.path() + "/media/.zylor'")
                              .c_str()),
              0);

    ASSERT_EQ(std::system(("rm -rf '" + storage + "/media' && cp -a '" + reference.path() + "/media' '" + storage +
                           "/'")
                              .c_str()),
              0);
    ASSERT_EQ(namesIn(storage + "/media"), "small");
    d.shares.write("media/new.txt", "after the move\n", 0644);
    const int puts = d.blockPuts();
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully")
        << d.daemon->output();
    EXPECT_EQ(d.blockPuts() - puts, 1);

    ASSERT_EQ(std::system(("rm -rf '" + storage + "/media/small' '" + storage + "/media/new.txt'").c_str()), 0);
    EXPECT_EQ(d.restore(d.snapshots().back(), "Overwrite"), "Completed") << d.daemon->output();
    EXPECT_EQ(slurp(storage + "/media/new.txt"), "after the move\n");
    EXPECT_EQ(differences(reference.path() + "/media/small", storage + "/media/small"), "");
    EXPECT_EQ(d.events("BackupFailedLog").size(), 0u);
    expectCleanExit(d);
}
