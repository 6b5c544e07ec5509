#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DB.h"
#include "db/FileConfigStore.h"
#include "db/NASSession.h"
#include "db/tests/SessionSchema.h"

extern char** environ;

// Runs the built daemon as a child process, its output on a pseudo-terminal
// so that the debug log arrives line by line as it would on a console.
namespace {

// Directories in the roles of the daemon's environment, removed with what
// they hold. The schema comes from the source tree's data/etc, as the run
// script arranges.
class DaemonDirs {
public:
    DaemonDirs() {
        char pattern[] = "/tmp/zylordXXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) mRoot = made;
        for (const char* sub : {"/etc", "/db", "/pid", "/bin", "/storage"})
            mkdir((mRoot + sub).c_str(), 0700);
        etcDir = ZYLOR_SOURCE_DIR "/data/etc";
    }
    ~DaemonDirs() {
        std::string cmd = "rm -rf '" + mRoot + "'";
        if (!mRoot.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << mRoot;
    }
    DaemonDirs(const DaemonDirs&) = delete;
    DaemonDirs& operator=(const DaemonDirs&) = delete;

    // Makes the daemon read text as its schema file.
    void useSchema(const std::string& text) {
        etcDir = mRoot + "/etc";
        if (!text.empty()) std::ofstream(etcDir + "/schema.xml") << text;
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"ZYLOR_ETCDIR", etcDir},          {"ZYLOR_DBDIR", dbDir()},
                {"ZYLOR_PIDDIR", pidDir()},        {"ZYLOR_BINDIR", mRoot + "/bin"},
                {"ZYLOR_STORAGEDIR", mRoot + "/storage"}};
    }
    std::string dbDir() const { return mRoot + "/db"; }
    std::string pidDir() const { return mRoot + "/pid"; }

    std::string etcDir;

private:
    std::string mRoot;
};

class Daemon {
public:
    explicit Daemon(const std::vector<std::pair<std::string, std::string>>& env) {
        // The child's environment is built here: after fork only exec runs.
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            bool replaced = false;
            for (const auto& v : env) replaced |= var.compare(0, v.first.size() + 1, v.first + "=") == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& v : env) vars.push_back(v.first + "=" + v.second);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        char arg0[] = "zylord";
        char* argv[] = {arg0, nullptr};

        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        const char* slaveName = ptsname(mMaster);
        if (!slaveName) return;
        std::string slave = slaveName;
        mPid = fork();
        if (mPid == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            execve(ZYLORD_PATH, argv, envp.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0) close(mMaster);
    }

    bool started() const { return mMaster >= 0 && mPid > 0; }
    pid_t pid() const { return mPid; }
    const std::string& output() const { return mOutput; }

    // Reads the output until it holds text (or, with null, until the child
    // closed it), for at most the given time.
    bool readUntil(const char* text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!text || mOutput.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p = {mMaster, POLLIN, 0};
            int rc = poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            char buf[512];
            ssize_t n = read(mMaster, buf, sizeof(buf));
            if (n > 0) {
                mOutput.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return !text;  // end of output: the child closed the terminal
        }
        return true;
    }

    // Waits for the end of the process; its wait status.
    int reap() {
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        return status;
    }

private:
    int mMaster = -1;
    pid_t mPid = -1;
    bool mReaped = false;
    std::string mOutput;
};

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
