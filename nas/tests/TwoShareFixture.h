#pragma once

// The whole daemon against the test portal program, on two shares that hold
// every kind of entry a backup meets: the shares themselves, the daemon with
// a clock that a test moves and a watchdog stand-in, and the reads of runs,
// restores, events and the portal's transcript.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/tests/CloudTestSupport.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/ClockWalk.h"
#include "nas/tests/DaemonRuns.h"
#include "nas/tests/Watchdog.h"
#include "testportal/CloudStore.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace wholetest {

using backupdaemon::get;
using backupdaemon::item;
using backupdaemon::kWait;

// ---- the shares -----------------------------------------------------------

using cloudtest::randomBytes;

// Lines of words, as a log or a document would hold.
inline std::string textLike(size_t size) {
    static const char* const words[] = {"backup", "share", "chunk", "portal", "folder",
                                        "snapshot", "restore", "the", "of", "and"};
    std::string text;
    uint32_t x = 7;
    int line = 0;
    while (text.size() < size) {
        text += "line " + std::to_string(++line) + ":";
        for (int w = 0; w < 9; ++w) {
            x = x * 1103515245u + 12345u;
            text += ' ';
            text += words[(x >> 16) % 10];
        }
        text += '\n';
    }
    text.resize(size);
    return text;
}

// Two shares below the storage folder. "docs": an empty and a one-byte
// file, random and text-like files of a few MB, a sparse file, a symbolic
// link, a hard-linked pair, names with spaces and UTF-8, a folder nested
// ten deep and a folder of three small files whose one restore each
// overwrite mode is tried on. "media": smallFiles small files. Every entry
// has a mode and a modification time of its own.
class TwoShares {
public:
    static constexpr const char* kBig = "docs/big random.bin";
    static constexpr const char* kText = "docs/report.txt";
    static constexpr size_t kBigSize = 3 * 1024 * 1024 + 517;
    static constexpr size_t kTextSize = 2 * 1024 * 1024 + 33;
    static constexpr time_t kTime = 1600000000;  // 2020-09-13, well before any run

    TwoShares(std::string storage, int smallFiles) : mStorage(std::move(storage)) {
        for (const char* dir : {"docs", "media"}) makeDir(dir, 0755);
        write("docs/empty", "", 0644);
        write("docs/one byte", "x", 0600);
        write(kBig, randomBytes(kBigSize, 1), 0640);
        write(kText, textLike(kTextSize), 0644);
        // Holes around a little data.
        {
            std::string path = mStorage + "/docs/sparse.img";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                if (pwrite(fd, "middle", 6, 1500000) != 6 || ftruncate(fd, 4000000) != 0) ok = false;
                close(fd);
            } else {
                ok = false;
            }
            stamp("docs/sparse.img", 1);
        }
        if (symlink("big random.bin", (mStorage + "/docs/link to big").c_str()) != 0) ok = false;
        write("docs/hard one", "the same file under two names\n", 0644);
        if (link((mStorage + "/docs/hard one").c_str(), (mStorage + "/docs/hard two").c_str()) != 0) ok = false;
        write("docs/name with  spaces .txt", "spaces\n", 0644);
        makeDir("docs/Ünïcödé – 名前", 0750);
        write("docs/Ünïcödé – 名前/café ☕.txt", "utf-8 names\n", 0644);
        std::string deep = "docs/deep";
        makeDir(deep, 0755);
        for (int level = 1; level <= 10; ++level) {
            deep += "/level" + std::to_string(level);
            makeDir(deep, level % 2 ? 0755 : 0700);
        }
        write(deep + "/bottom.txt", "ten folders down\n", 0644);
        makeDir("docs/modes", 0755);
        write("docs/modes/changed.txt", "as backed up\n", 0644);
        write("docs/modes/missing.txt", "brought back\n", 0600);
        write("docs/modes/kept.txt", "never touched\n", 0755);
        makeDir("media/small", 0755);
        for (int i = 0; i < smallFiles; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "media/small/f%04d.dat", i);
            write(name, "small " + std::to_string(i) + "\n", 0644);
        }
        // Folders last: making their entries moved their times.
        for (const std::string& dir : mDirs) stamp(dir, 2);
    }

    std::string path(const std::string& name) const { return mStorage + "/" + name; }

    // Writes data at name with mode and the fixture's time plus offset.
    void write(const std::string& name, const std::string& data, mode_t mode, int offset = 0) {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << data;
        out.close();
        if (!out || chmod(path(name).c_str(), mode) != 0) ok = false;
        stamp(name, offset);
    }
    void stamp(const std::string& name, int offset) {
        timeval times[2] = {{kTime + offset, 0}, {kTime + offset, 0}};
        if (lutimes(path(name).c_str(), times) != 0) ok = false;
    }

    bool ok = true;

private:
    void makeDir(const std::string& name, mode_t mode) {
        if (mkdir(path(name).c_str(), mode) != 0 || chmod(path(name).c_str(), mode) != 0) ok = false;
        mDirs.push_back(name);
    }

    std::string mStorage;
    std::vector<std::string> mDirs;
};

// Every entry below dir but the backup's own ".zylor": path, type, mode;
// the size and whole-second modification time of files and links; the
// target of links. Sorted, one line each.
inline std::string listing(const std::string& dir) {
    return cloudtest::runCommand(
        "cd '" + dir + "' && find . -name .zylor -prune -o -type d -printf '%p|%y|%m\\n' -o "
        "-printf '%p|%y|%m|%s|%l|%T@\\n' | sed 's/[.][0-9]*$//' | sort");
}

// diff -r of two trees, links compared as links; the output, empty when
// they are the same.
inline std::string differences(const std::string& a, const std::string& b) {
    return cloudtest::runCommand("diff -r --no-dereference -x .zylor '" + a + "' '" + b + "' 2>&1");
}

// ---- the daemon -----------------------------------------------------------

// What the portal's store holds of a snapshot: the full name of each entry,
// and the result and message it was ended with.
struct StoredSnapshot {
    std::set<std::string> entries;
    std::string result;
    std::string message;
};

inline bool onDisk(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// An interval schedule as /config/backup holds it.
inline std::string intervalSchedule(int hours, int minutes) {
    return "<obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
           "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>" +
           std::to_string(minutes) + "</val></att><att id=\"hours\"><val>" + std::to_string(hours) +
           "</val></att></obj></att></obj>";
}

// The test portal program at the portal's port with the account
// alice:wonderland (and kPassPhrase), and the daemon over TwoShares with a clock that
// shiftClock() moves and the watchdog stand-in.
class WholeDaemon : public daemonruns::DaemonRuns {
    // First, so that every folder below is made there: the daemon's
    // folders and the portal's state on a memory file system where there is
    // one. A backup commits its cache once per file, and thousands of such
    // commits on a disk that parallel builds keep busy take minutes.
    ScopedEnv mTempBase{"TMPDIR", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR")};

public:
    // The account's passphrase, for a folder encrypted with one.
    static constexpr const char* kPassPhrase = "a long pass phrase";

    explicit WholeDaemon(int smallFiles)
        : state("portal-state"), shares(dirs.root() + "/storage", smallFiles), mClock(dirs.root() + "/clock-shift") {
        portal.reset(new portalprogram::Program(
            state.path(), {"--port", "995", "--name", "127.0.0.1", "--account",
                           std::string("alice:wonderland:") + kPassPhrase}));
        dirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
        std::ofstream(dirs.etcDir + "/trustedCAs.pem") << portalprogram::slurp(state.path() + "/trustedCAs.pem");
        clockFile = mClock.file();
    }
    ~WholeDaemon() {
        if (daemon && daemon->pid() > 0 && !stopped) stop();
    }

    void start() {
        ASSERT_TRUE(shares.ok);
        ASSERT_EQ(portal->port(), 995);
        std::vector<std::pair<std::string, std::string>> env = dirs.env();
        env.emplace_back("ZYLOR_CLOCK_SHIFT_FILE", clockFile);
        watchdog.reset(new daemontest::Watchdog);
        daemon.reset(new daemontest::Daemon(env, std::vector<std::string>{std::to_string(watchdog->pid())}));
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(daemon->readUntil("Configuration loaded", kWait)) << daemon->output();
        api.reset(new apitest::ApiClient);
        ASSERT_TRUE(c().connected());
        stopped = false;
    }
    // Started, with the account and both shares in an unencrypted folder,
    // attached.
    void startAttached() {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(easySet({"docs", "media"}, intervalSchedule(24, 0), "None", nullptr).code, 200);
        ASSERT_TRUE(awaitReady()) << daemon->output();
    }
    // SIGTERM; the exit status.
    int stop() {
        stopped = true;
        return backupdaemon::exitOf(*daemon);
    }

    // "easyServicesSet" of /config for the account and the folders.
    wirebytes::Response easySet(const std::vector<std::string>& folders, const std::string& schedule,
                                const char* mode, const char* passPhrase) {
        DataSet account(DataSet::OBJECT, "EasyServicesAccount", nullptr, false);
        account.set("serverName", DataSet("127.0.0.1"));
        account.set("user", DataSet("alice"));
        account.set("password", DataSet("wonderland"));
        DataSet backup(DataSet::OBJECT, "EasyServicesBackup", nullptr, false);
        DataSet list(DataSet::LIST, nullptr, nullptr, false);
        for (const std::string& f : folders) list.add(DataSet(f.c_str()));
        backup.set("directories", list);
        backup.set("schedule", DataSet::fromXML(schedule));
        backup.set("encryptionMode", DataSet(mode));
        if (passPhrase) backup.set("passPhrase", DataSet(passPhrase));
        DataSet params(DataSet::OBJECT, "EasyServicesSetParam", nullptr, false);
        params.set("services", account);
        params.set("backup", backup);
        return c().call(
            3, "/config",
            DataSet::toXML(NASSession::generateCmdDS("easyServicesSet", params, NASSession::CMD_USER_DEFINED)));
    }

    // Waits until the backup module reads "OK": logged in, folder attached.
    bool awaitReady() { return awaitOK(); }

    // The events of the schema class cls, oldest first.
    std::vector<DataSet> events(const std::string& cls) {
        wirebytes::Response r = c().call(
            3, "/config/logging/general",
            "<obj>" + backupdaemon::att("name", "query") + "<att id=\"param\"><obj class=\"QueryLogsParam\">" +
                backupdaemon::att("countLimit", "100000") + "</obj></att></obj>");
        std::vector<DataSet> out;
        if (r.code != 200) return out;
        DataSet logs = DataSet::fromXML(r.body);
        for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
            if ((*it).getClass() == cls) out.push_back(*it);
        // The log answers newest first.
        std::sort(out.begin(), out.end(), [](const DataSet& a, const DataSet& b) {
            return std::stoll(item(a, "id")) < std::stoll(item(b, "id"));
        });
        return out;
    }
    // A backup started by hand (or the daemon's own run it met), to its
    // end; false when it did not end.
    bool backupNow() { return backup(std::chrono::seconds(300)).ended; }

    // The newest snapshot of the folder; "" when there is none.
    std::string newest() { return newestSnapshot(); }
    StoredSnapshot stored(const std::string& snapshot) {
        StoredSnapshot out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((state.path() + "/cloud/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            auto text = [](sqlite3_stmt* s, int column) {
                const unsigned char* t = sqlite3_column_text(s, column);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT path, name FROM entries WHERE snapshot = ?1", -1, &s, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(s, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(s) == SQLITE_ROW) {
                    std::string path = text(s, 0), name = text(s, 1);
                    out.entries.insert(path.empty() ? name : path + "/" + name);
                }
            }
            sqlite3_finalize(s);
            s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT result, message FROM snapshots WHERE id = ?1", -1, &s, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(s, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(s) == SQLITE_ROW) {
                    out.result = text(s, 0);
                    out.message = text(s, 1);
                }
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }
    // Moves the daemon's clocks forward by seconds (ClockWalk).
    bool shiftClock(int seconds) { return mClock.forward(seconds, *watchdog, c()); }

    // The number of Block Puts the portal received so far.
    int blockPuts() { return count(transcript(), "sync request tag=30\n"); }
    // The chunks the portal holds: count and bytes.
    std::pair<int, long long> storedChunks() {
        const testportal::CloudStore::PayloadTotals t = testportal::CloudStore::storedPayloads(state.path() + "/cloud");
        return {static_cast<int>(t.chunks), t.bytes};
    }
    std::string transcript() { return portalprogram::slurp(state.path() + "/transcript.log"); }
    // Reads the daemon's output that has come so far.
    void drain() override { daemon->expect("\x01 none", std::chrono::milliseconds(1)); }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    TempDir state;
    std::unique_ptr<portalprogram::Program> portal;
    daemontest::DaemonDirs dirs;
    TwoShares shares;
    std::unique_ptr<daemontest::Watchdog> watchdog;  // made with the daemon
    std::string clockFile;
    std::unique_ptr<daemontest::Daemon> daemon;

private:
    daemontest::ClockWalk mClock;
    bool stopped = true;
};

// Ends the daemon: code 0, and no fault of its own logged on the way.
inline void expectCleanExit(WholeDaemon& d) {
    int exit = d.stop();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    EXPECT_EQ(d.daemon->output().find("BUG:"), std::string::npos) << d.daemon->output();
    EXPECT_EQ(backupdaemon::sanitizerReport(d.daemon->output()), "") << d.daemon->output();
}

}  // namespace wholetest
