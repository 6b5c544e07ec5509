#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/DB.h"
#include "db/FileConfigStore.h"
#include "db/NASSession.h"
#include "db/tests/SessionSchema.h"
#include "nas/tests/DaemonProcess.h"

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
    explicit OfflineDB(const DaemonDirs& dirs) : mStore(dirs.dbDir(), dirs.pidDir()) {
        const char* old = getenv("ZYLOR_ETCDIR");
        if (old) mOldEtc = old;
        mHadEtc = old != nullptr;
        setenv("ZYLOR_ETCDIR", dirs.etcDir.c_str(), 1);
        mDB.reset(new DB());
        mDB->initPersistent(1, &mStore);
    }
    ~OfflineDB() {
        mDB.reset();
        if (mHadEtc)
            setenv("ZYLOR_ETCDIR", mOldEtc.c_str(), 1);
        else
            unsetenv("ZYLOR_ETCDIR");
    }
    OfflineDB(const OfflineDB&) = delete;
    OfflineDB& operator=(const OfflineDB&) = delete;

    std::unique_ptr<NASSession> session() {
        return std::unique_ptr<NASSession>(
            NASSession::generateSession(mDB.get(), "", 0, "Local", ""));
    }

private:
    FileConfigStore mStore;
    std::unique_ptr<DB> mDB;
    std::string mOldEtc;
    bool mHadEtc = false;
};

// The shipped schema has no settings of its own yet; this one has one.
std::string settingsSchema() {
    return sessiontest::schemaWith(R"(
  <enum id="SessionSource" type="str">
    <option id="local">Local</option>
  </enum>
  <class id="Services">
    <field id="serverName" type="str" mandatory="false"/>
  </class>
  <class id="Config"><field id="services" type="Services"/></class>
  <class id="Status"/>)");
}

TEST(ZylordTest, ValueCommittedThroughASessionSurvivesARestartOfTheDaemon) {
    DaemonDirs dirs;
    dirs.useSchema(settingsSchema());
    runOnce(dirs);
    {
        OfflineDB db(dirs);
        auto s = db.session();
        DataSet name("portal.example");
        s->set("/config/services/serverName", &name);
        ASSERT_TRUE(s->commit()) << s->getError();
    }
    std::string output = runOnce(dirs);
    // A configuration the daemon could not read would be replaced by the
    // defaults at start-up.
    EXPECT_EQ(output.find("No usable stored configuration"), std::string::npos) << output;
    runOnce(dirs);

    OfflineDB db(dirs);
    EXPECT_EQ(db.session()->get("/config/services/serverName").value(), "portal.example");
}

}  // namespace
