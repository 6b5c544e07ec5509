// The daemon's command line as an engineer meets it: the built zylord with
// ZYLOR_DEBUG set, and Debian's telnet client on a pseudo-terminal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "db/DB.h"
#include "common/Socket.h"
#include "db/FileConfigStore.h"
#include "db/NASSession.h"
#include "nas/tests/ApiClient.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

const char kTelnet[] = "/usr/bin/telnet";

// A schema with the host name the prompt shows.
std::string deviceSchema() {
    // The host name is optional, so the daemon can start without one and the first test can see
    // the prompt change when it is set.
    return schemaWith(R"(
  <enum id="SessionSource" type="str">
    <option id="local">Local</option>
  </enum>
  <class id="DeviceSettings">
    <field id="hostname" type="str" mandatory="false"/>
  </class>
  <class id="Config"><field id="device" type="DeviceSettings"/></class>
  <class id="Status"/>)");
}

// The daemon's directories, removed with what they hold.
class DaemonDirs {
public:
    // mRoot is initialized from mDir, which therefore has to stay declared before it. The etc
    // directory must exist before the schema is written into it.
    explicit DaemonDirs(const std::string& schema = deviceSchema()) : mRoot(mDir.path()) {
        for (const char* sub : {"etc", "db", "pid", "bin", "storage"}) mDir.makeDir(sub);
        mDir.write("etc/schema.xml", schema);
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        // The order counts: tests change the last entry (ZYLOR_CLI_PORT) and erase the one at
        // index 5 (ZYLOR_DEBUG) by position, so a new variable must not shift them. Port 0 lets
        // the kernel pick a free port, which the tests then read from the daemon's log.
        return {{"ZYLOR_ETCDIR", mRoot + "/etc"},  {"ZYLOR_DBDIR", mRoot + "/db"},
                {"ZYLOR_PIDDIR", mRoot + "/pid"},  {"ZYLOR_BINDIR", mRoot + "/bin"},
                {"ZYLOR_STORAGEDIR", mRoot + "/storage"},
                {"ZYLOR_DEBUG", "1"},              {"ZYLOR_CLI_PORT", "0"}};
    }

    // The value stored at path, read as the daemon reads its store.
    std::string stored(const std::string& path) const {
        // Called after the daemon has exited, so the value comes from what reached the disk and
        // not from the memory of a running process. The variable is set just for the life of this
        // object, as this process has its own environment.
        ScopedEnv etcDir("ZYLOR_ETCDIR", (mRoot + "/etc").c_str());
        FileConfigStore store(mRoot + "/db", mRoot + "/pid");
        DB db;
        db.initPersistent(1, &store);
        // Declared after the store and the database, so the session is destroyed before both.
        std::unique_ptr<NASSession> s(NASSession::generateSession(&db, "", 0, "Local", ""));
        return s->get(path.c_str()).value();
    }

private:
    TempDir mDir{"zylordcli"};
    const std::string mRoot;
};

// Follows one value through the whole daemon: set and committed over telnet, seen in the prompt,
// read through the management API, shown again by the command line, and found in the store after
// shutdown.
TEST(CLITelnetTest, TelnetClientLogsInChangesTheDatabaseAndQuits) {
    ASSERT_EQ(access(kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    // The daemon's API socket is ours alone.
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    DaemonDirs dirs;
    PtyProcess daemon({buildpaths::zylord()}, dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.expect("CLI listening on 0.0.0.0 port ")) << daemon.output();
    // Waits for the end of the line, so that the port number is complete: output may arrive in
    // pieces, and "port 40" could be the start of "port 40123".
    ASSERT_TRUE(daemon.expect("\r\n"));
    std::smatch m;
    // A named copy, because the match results point into the string they were found in.
    std::string log = daemon.output();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("CLI listening on 0.0.0.0 port ([0-9]+)")));
    std::string port = m[1];
    // The listener opens before the configuration is loaded; a client that connects earlier could
    // meet a database that isn't ready.
    ASSERT_TRUE(daemon.expect("Configuration loaded")) << daemon.output();

    {
        PtyProcess telnet({kTelnet, "127.0.0.1", port}, {{"TERM", "dumb"}});
        ASSERT_TRUE(telnet.started());
        // The banner, then the prompt once the client has answered the
        // negotiation; no host name is configured yet.
        ASSERT_TRUE(telnet.expect("ZYLOR CLI")) << telnet.output();
        // The prompt without a host name; after the commit below it changes to "box1> ".
        ASSERT_TRUE(telnet.expect("NAS> ")) << telnet.output();

        telnet.type("start-transaction\r");
        ASSERT_TRUE(telnet.expect("NAS> ")) << telnet.output();
        telnet.type("set /config/device/hostname box1\r");
        // The value is in the transaction alone at this point; the commit makes it visible to the
        // prompt and the API.
        ASSERT_TRUE(telnet.expect("Setting /config/device/hostname in current transaction\r\n"))
            << telnet.output();
        telnet.type("commit\r");
        ASSERT_TRUE(telnet.expect("Changes committed successfully\r\n")) << telnet.output();
        // The prompt shows the committed host name.
        ASSERT_TRUE(telnet.expect("box1> ")) << telnet.output();
        // The running daemon's management API reads what was committed.
        wirebytes::Response seen = apitest::ApiClient().call(0, "/config/device/hostname");
        EXPECT_EQ(seen.code, 200) << seen.body;
        EXPECT_EQ(DataSet::fromXML(seen.body).value(), "box1") << seen.body;

        // Completion of an abbreviated command word.
        telnet.type("sho\t");
        ASSERT_TRUE(telnet.expect("show ")) << telnet.unread();
        telnet.type("/config/device/hostname\r");
        ASSERT_TRUE(telnet.expect(" \"box1\"")) << telnet.output();
        ASSERT_TRUE(telnet.expect("box1> ")) << telnet.output();

        // The up key brings the line back; it runs again.
        telnet.type("\x1B[A");
        ASSERT_TRUE(telnet.expect("show /config/device/hostname")) << telnet.unread();
        telnet.type("\r");
        ASSERT_TRUE(telnet.expect(" \"box1\"")) << telnet.output();

        telnet.type("history\r");
        // Numbering starts at 0: start-transaction, set, commit, then show as number 3. The entry
        // holds the completed word, not the typed "sho".
        ASSERT_TRUE(telnet.expect("  3. show /config/device/hostname\r\n")) << telnet.output();

        telnet.type("quit\r");
        ASSERT_TRUE(telnet.expect("Connection closed by foreign host.")) << telnet.output();
        telnet.readToEnd();
        telnet.reap();
    }

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    // Reads until the daemon closes its terminal, so that it can't stall on a full terminal buffer
    // while shutting down; the exit status is collected after that.
    daemon.readToEnd(std::chrono::seconds(30));
    int status = daemon.reap();
    ASSERT_TRUE(WIFEXITED(status)) << daemon.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << daemon.output();
    EXPECT_EQ(dirs.stored("/config/device/hostname"), "box1");
}

TEST(CLITelnetTest, TakenPortIsLoggedAndTheDaemonRunsOn) {
    // A port held by someone else.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address: the kernel picks a free one, and getsockname below tells
    // which. The holder takes it on all addresses, as the daemon will try to.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));

    DaemonDirs dirs;
    auto env = dirs.env();
    // Replaces the "0" from env(), relying on the port being the last entry.
    env.back().second = port;  // ZYLOR_CLI_PORT
    PtyProcess daemon({buildpaths::zylord()}, env);
    ASSERT_TRUE(daemon.started());
    EXPECT_TRUE(daemon.expect("Error:\tCLI Listener - failed to bind socket on port " + port))
        << daemon.output();
    // Losing the command line must not stop the daemon: it still loads its configuration and later
    // exits with status 0.
    EXPECT_TRUE(daemon.expect("Configuration loaded")) << daemon.output();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    daemon.readToEnd(std::chrono::seconds(30));
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    // Held until the daemon is gone, so that the port can't become free during the test.
    close(holder);
}

TEST(CLITelnetTest, WithoutDebugThereIsNoListener) {
    DaemonDirs dirs;
    auto env = dirs.env();
    // Index 5 of the list built in env(): five directories come before it.
    env.erase(env.begin() + 5);  // ZYLOR_DEBUG
    // The variable may come from the environment the tests run in.
    PtyProcess daemon({"/usr/bin/env", "-u", "ZYLOR_DEBUG", buildpaths::zylord()}, env);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.expect("Configuration loaded")) << daemon.output();
    // The listener logs both its socket number and a failed bind with this text. The search covers
    // the output up to "Configuration loaded", and the listener reports before that line.
    EXPECT_EQ(daemon.output().find("CLI Listener"), std::string::npos) << daemon.output();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    daemon.readToEnd(std::chrono::seconds(30));
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
}

// ZYLOR_CLI_ADDRESS chooses the listener's address; one that is no IP
// address opens none, rather than one on every address.
TEST(CLITelnetTest, TheListenersAddressIsTheOneChosenAndABadOneOpensNone) {
    // Pairs an address with the log text it must lead to. Each case gets fresh directories and a
    // daemon of its own.
    const struct {
        const char* address;
        const char* says;
    } cases[] = {
        {"127.0.0.1", "CLI listening on 127.0.0.1 port "},
        {"everywhere", "Error:\tZYLOR_CLI_ADDRESS \"everywhere\" is no IP address: the command line does not listen on TCP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        DaemonDirs dirs;
        auto env = dirs.env();
        env.push_back({"ZYLOR_CLI_ADDRESS", c.address});
        PtyProcess daemon({buildpaths::zylord()}, env);
        ASSERT_TRUE(daemon.started());
        EXPECT_TRUE(daemon.expect(c.says)) << daemon.output();
        ASSERT_TRUE(daemon.expect("Configuration loaded")) << daemon.output();
        EXPECT_EQ(daemon.output().find("CLI listening on 0.0.0.0"), std::string::npos) << daemon.output();
        ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
        daemon.readToEnd(std::chrono::seconds(30));
        int status = daemon.reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    }
}

// The daemon's own schema file, as shipped.
std::string shippedSchema() { return readFile(buildpaths::source("/data/etc/schema.xml")); }

TEST(CLITelnetTest, EventLogIsReadClearedAndConfiguredThroughTheRunningDaemon) {
    ASSERT_EQ(access(kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    // The shipped schema, because the small one above has no logging settings and no logs.
    DaemonDirs dirs(shippedSchema());
    PtyProcess daemon({buildpaths::zylord()}, dirs.env());
    ASSERT_TRUE(daemon.started());
    // Waits for the start event, which the first query below expects to find as the newest record.
    ASSERT_TRUE(daemon.expect("The device has started  (20000)")) << daemon.output();
    std::smatch m;
    std::string log = daemon.output();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("CLI listening on 0.0.0.0 port ([0-9]+)")));

    PtyProcess telnet({kTelnet, "127.0.0.1", m[1]}, {{"TERM", "dumb"}});
    ASSERT_TRUE(telnet.started());
    // The configured host name follows the system's from the start on.
    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    // Unlike with the small schema, the prompt shows the machine's name from the start, so it can
    // serve as the mark that a command has finished.
    const std::string prompt = std::string(machine) + "> ";
    ASSERT_TRUE(telnet.expect(prompt)) << telnet.output();
    // Runs a command line; what the daemon answered to it.
    auto run = [&](const std::string& line) {
        // Remembers where the output ended before typing, so the result holds this command alone:
        // the echoed line, the answer and the next prompt.
        size_t from = telnet.output().size();
        telnet.type(line + "\r");
        EXPECT_TRUE(telnet.expect(prompt)) << telnet.output();
        return telnet.output().substr(from);
    };

    // Limited to one record, so the answer must be the start event, and hasMore must say that
    // older ones exist.
    std::string newest = run("exec /config/logging/general pagedQuery countLimit 1");
    EXPECT_NE(newest.find("type: DeviceStartedUpLog"), std::string::npos) << newest;
    EXPECT_NE(newest.find("hasMore: \"true\""), std::string::npos) << newest;

    std::string refused = run("exec /config/logging/general clear topic Bogus");
    EXPECT_NE(refused.find("Unknown log topic \"Bogus\""), std::string::npos) << refused;

    // Clearing is itself audited, so the log isn't empty afterwards; the commit below adds the
    // second record.
    run("exec /config/logging/general clear topic All");
    run("start-transaction");
    run("set /config/logging/general/LogKeepPeriod 30");
    std::string committed = run("commit");
    EXPECT_NE(committed.find("Changes committed successfully"), std::string::npos) << committed;

    // What is left: the audit of the clearing, then that of the settings.
    std::string logs = run("show /logs");
    std::regex event("type: (\\w+)");
    std::vector<std::string> types;
    // The iterator refers to both logs and event, so neither may be a temporary. Group 1 is the
    // word after "type: ".
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), event);
         it != std::sregex_iterator(); ++it)
        types.push_back((*it)[1]);
    // The start event must be gone. Both records have the same type, so the two checks below tell
    // them apart: the changed settings and the cleared topic "All".
    EXPECT_EQ(types, std::vector<std::string>({"AuditLog", "AuditLog"})) << logs;
    EXPECT_NE(logs.find("Setting: \"Log Settings\""), std::string::npos) << logs;
    EXPECT_NE(logs.find("Name: \"All\""), std::string::npos) << logs;

    telnet.type("quit\r");
    telnet.readToEnd();
    telnet.reap();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    daemon.readToEnd(std::chrono::seconds(30));
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    // Read after the exit: the committed period has to be in the store, not just in the daemon's
    // memory.
    EXPECT_EQ(dirs.stored("/config/logging/general/LogKeepPeriod"), "30");
}

}  // namespace
