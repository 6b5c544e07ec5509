#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "db/DB.h"
#include "db/FileConfigStore.h"
#include "db/NASSession.h"
#include "db/tests/Unprivileged.h"
#include "nas/tests/DaemonProcess.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"

using namespace daemontest;

namespace {

TEST(ZylordTest, StartsRunsTheLoopAndExitsCleanlyOnSigterm) {
    DaemonDirs dirs;
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());

    ASSERT_TRUE(daemon.readUntil("Debug:\tStarting Up Version " ZYLOR_VERSION "\r\n",
                                 std::chrono::seconds(30)))
        << daemon.output();
    ASSERT_TRUE(daemon.readUntil("Info :\tConfiguration loaded\r\n", std::chrono::seconds(30)))
        << daemon.output();

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    ASSERT_TRUE(daemon.readUntil(nullptr, std::chrono::seconds(30))) << "no end after SIGTERM";
    int status = daemon.reap();

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(daemon.output().find("Debug:\tExiting\r\n"), std::string::npos) << daemon.output();
}

// Runs a daemon on dirs until it has loaded its configuration, then stops
// it with SIGTERM; its output.
std::string runOnce(const DaemonDirs& dirs) {
    Daemon daemon(dirs.env());
    if (!daemon.started()) return "not started";
    bool loaded = daemon.readUntil("Configuration loaded", std::chrono::seconds(30));
    kill(daemon.pid(), SIGTERM);
    daemon.readUntil(nullptr, std::chrono::seconds(30));
    int status = daemon.reap();
    EXPECT_TRUE(loaded) << daemon.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    return daemon.output();
}

TEST(ZylordTest, MissingOrBrokenSchemaStopsTheDaemon) {
    for (const char* schema : {"", "<schema><class id='Config'>"}) {
        SCOPED_TRACE(schema);
        DaemonDirs dirs;
        dirs.useSchema(schema);
        Daemon daemon(dirs.env());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil(nullptr, std::chrono::seconds(30))) << daemon.output();
        int status = daemon.reap();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(daemon.output().find("Error:\tCan't load schema from file " + dirs.etcDir +
                                       "/schema.xml"),
                  std::string::npos)
            << daemon.output();
        EXPECT_EQ(daemon.output().find("Configuration loaded"), std::string::npos);
    }
}

// Opens the database over the daemon's schema and store, as the daemon does,
// for the life of the object.
class OfflineDB {
public:
    explicit OfflineDB(const DaemonDirs& dirs)
        : mStore(dirs.dbDir(), dirs.pidDir()), mEtcDir("ZYLOR_ETCDIR", dirs.etcDir.c_str()),
          mDB(new DB()) {
        mDB->initPersistent(1, &mStore);
    }
    OfflineDB(const OfflineDB&) = delete;
    OfflineDB& operator=(const OfflineDB&) = delete;

    std::unique_ptr<NASSession> session() {
        return std::unique_ptr<NASSession>(
            NASSession::generateSession(mDB.get(), "", 0, "Local", ""));
    }

private:
    FileConfigStore mStore;
    ScopedEnv mEtcDir;
    std::unique_ptr<DB> mDB;
};

// The daemon's own schema, as the appliance ships it.
std::string shippedSchema() { return readFile(buildpaths::source("/data/etc/schema.xml")); }

// The value the tests commit.
const char kKeepPeriodPath[] = "/config/logging/general/LogKeepPeriod";
const int kKeepPeriod = 123;

// Whether the stored configuration's text holds that value.
bool holdsTheValue(const std::string& stored) {
    size_t at = stored.find("<att id=\"LogKeepPeriod\">");
    return at != std::string::npos && stored.find("<val>", at) == stored.find("<val>123</val>", at);
}

// Commits a value through a session on the store of dirs.
void commitAValue(const DaemonDirs& dirs) {
    OfflineDB db(dirs);
    auto s = db.session();
    DataSet days(kKeepPeriod);
    s->set(kKeepPeriodPath, &days);
    ASSERT_TRUE(s->commit()) << s->getError();
}

TEST(ZylordTest, ValueCommittedThroughASessionSurvivesARestartOfTheDaemon) {
    DaemonDirs dirs;
    dirs.useSchema(shippedSchema());
    runOnce(dirs);
    commitAValue(dirs);
    std::string output = runOnce(dirs);
    // A configuration the daemon could not use would be replaced by the
    // defaults at start-up.
    EXPECT_EQ(output.find("Unusable stored configuration"), std::string::npos) << output;
    EXPECT_EQ(output.find("No stored configuration"), std::string::npos) << output;
    runOnce(dirs);

    OfflineDB db(dirs);
    EXPECT_EQ(db.session()->get(kKeepPeriodPath).intValue(), kKeepPeriod);
}

// The stored configuration of dirs as text; empty when there is none.
std::string storedText(const DaemonDirs& dirs) {
    std::string packed, plain;
    if (!AtomicFile::read(dirs.dbDir() + "/db.xml.gz", packed) || !GzipString::unpack(packed, plain)) return "";
    return plain;
}

// A store folder holding a configuration with a value committed through a
// session, as the daemon stores it.
void storeAValue(const DaemonDirs& dirs) {
    runOnce(dirs);
    commitAValue(dirs);
    runOnce(dirs);
    ASSERT_TRUE(holdsTheValue(storedText(dirs))) << storedText(dirs);
}

// Each pair races for one store, all pairs at once: one daemon of a pair
// runs, the other refuses to start, and the store keeps its configuration.
TEST(ZylordTest, TwentyPairsStartedAtOnceOnOneStoreLeaveItIntact) {
    const int kPairs = 20;
    DaemonDirs seed;
    seed.useSchema(shippedSchema());
    storeAValue(seed);
    std::string image;
    ASSERT_TRUE(AtomicFile::read(seed.dbDir() + "/db.xml.gz", image));

    std::vector<std::unique_ptr<DaemonDirs>> stores;
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (int p = 0; p < kPairs; ++p) {
        stores.emplace_back(new DaemonDirs());
        stores.back()->useSchema(shippedSchema());
        ASSERT_TRUE(AtomicFile::write(stores.back()->dbDir() + "/db.xml.gz", image));
    }
    for (int p = 0; p < kPairs; ++p)
        for (int d = 0; d < 2; ++d) daemons.emplace_back(new Daemon(stores[p]->env()));

    for (int p = 0; p < kPairs; ++p) {
        SCOPED_TRACE("pair " + std::to_string(p));
        Daemon* pair[2] = {daemons[2 * p].get(), daemons[2 * p + 1].get()};
        bool loaded[2];
        for (int d = 0; d < 2; ++d) {
            ASSERT_TRUE(pair[d]->started());
            // The one that can't run ends instead.
            loaded[d] = pair[d]->readUntil("Configuration loaded", std::chrono::seconds(60));
        }
        ASSERT_NE(loaded[0], loaded[1]) << pair[0]->output() << "\n---\n" << pair[1]->output();
        Daemon* runs = loaded[0] ? pair[0] : pair[1];
        Daemon* refused = loaded[0] ? pair[1] : pair[0];
        ASSERT_TRUE(refused->readUntil(nullptr, std::chrono::seconds(30)));
        int status = refused->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << refused->output();
        EXPECT_NE(refused->output().find("Error:\tThe folder " + stores[p]->dbDir() + " is in use by process " +
                                         std::to_string(runs->pid()) + "\r\n"),
                  std::string::npos)
            << refused->output();

        ASSERT_EQ(kill(runs->pid(), SIGTERM), 0);
        ASSERT_TRUE(runs->readUntil(nullptr, std::chrono::seconds(30)));
        status = runs->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << runs->output();
        for (const char* text : {"Unusable stored configuration", "No stored configuration"})
            EXPECT_EQ(runs->output().find(text), std::string::npos) << runs->output();
        EXPECT_TRUE(holdsTheValue(storedText(*stores[p])));
        EXPECT_TRUE(FileConfigStore(stores[p]->dbDir(), stores[p]->pidDir()).keptImages().empty());
    }
}

// A folder the daemon can't use, or a stored configuration it can't read,
// stops it with a line that says which and why; the store stays as it is.
TEST(ZylordTest, StoreItCannotUseStopsTheDaemonAndStaysUntouched) {
    // The daemons here run as another user, who must be able to reach the binary.
    for (std::string dir = buildpaths::zylord(); dir.rfind('/') != std::string::npos && dir.size() > 1;) {
        dir = dir.substr(0, dir.rfind('/'));
        struct stat st;
        if (!dir.empty() && stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << dir << " can't be entered by other users";
    }
    // Paths below the directories' root; mode 0 leaves the modes alone.
    struct Case {
        const char* dbDir;
        const char* pidDir;
        const char* chmodPath;
        mode_t mode;
        const char* line;
    } cases[] = {
        {"/missing", "/pid", "", 0, "Cannot use the store folder @/missing: No such file or directory"},
        {"/db", "/pid", "/db", 0500, "Cannot use the store folder @/db: Permission denied"},
        {"/db", "/db/db.xml.gz", "", 0, "Cannot use the working-copy folder @/db/db.xml.gz: Not a directory"},
        {"/db", "/pid", "/pid", 0500, "Cannot use the working-copy folder @/pid: Permission denied"},
        {"/db", "/pid", "/db/db.xml.gz", 0200,
         "Cannot read the stored configuration @/db/db.xml.gz: Permission denied"},
    };
    DaemonDirs seed;
    seed.useSchema(shippedSchema());
    storeAValue(seed);
    std::string image;
    ASSERT_TRUE(AtomicFile::read(seed.dbDir() + "/db.xml.gz", image));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DaemonDirs dirs;
        dirs.useSchema(shippedSchema());
        ASSERT_TRUE(AtomicFile::write(dirs.dbDir() + "/db.xml.gz", image));
        ASSERT_TRUE(dbtest::giveAway(dirs.root()));
        std::vector<std::pair<std::string, std::string>> env = dirs.env();
        ASSERT_EQ(env[1].first, "ZYLOR_DBDIR");
        ASSERT_EQ(env[2].first, "ZYLOR_PIDDIR");
        env[1].second = dirs.root() + c.dbDir;
        env[2].second = dirs.root() + c.pidDir;
        if (c.mode) {
            ASSERT_EQ(chmod((dirs.root() + c.chmodPath).c_str(), c.mode), 0);
        }
        std::string line = std::string("Error:\t") + c.line + "\r\n";
        line.replace(line.find('@'), 1, dirs.root());

        Daemon daemon(env, true);
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil(nullptr, std::chrono::seconds(30))) << daemon.output();
        int status = daemon.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << daemon.output();
        EXPECT_NE(daemon.output().find(line), std::string::npos) << daemon.output();
        for (const char* text : {"Configuration loaded", "Unusable stored configuration", "No stored configuration"})
            EXPECT_EQ(daemon.output().find(text), std::string::npos) << daemon.output();

        chmod(dirs.dbDir().c_str(), 0700);
        chmod((dirs.dbDir() + "/db.xml.gz").c_str(), 0600);
        std::string now;
        ASSERT_TRUE(AtomicFile::read(dirs.dbDir() + "/db.xml.gz", now));
        EXPECT_EQ(now, image);
    }
}

TEST(ZylordTest, KeepsAnEventLogFromStartUpOn) {
    DaemonDirs dirs;
    std::string output = runOnce(dirs);
    EXPECT_NE(output.find("Debug:\tStarting Logger"), std::string::npos) << output;
    // Every event is echoed to the debug log with its message and code.
    EXPECT_NE(output.find("The device has started  (20000)"), std::string::npos) << output;

    OfflineDB db(dirs);
    EXPECT_EQ(db.session()->get("/config/logging/general/LogKeepPeriod").intValue(), 10);
    EXPECT_EQ(db.session()->get("/config/logging/general/minSeverity").value(), "Info");
}

}  // namespace
