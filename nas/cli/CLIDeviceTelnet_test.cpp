// The device commands as an engineer types them: Debian's telnet client on
// the running zylord, which talks to the test portal at the portal's port
// in a private network namespace and finds our stand-in at the snapshot
// tool's fixed path in a mount namespace of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Socket.h"
#include "common/tests/TLSTestPeer.h"
#include "db/DataSet.h"
#include "nas/cli/NASCommands.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "testportal/DeviceAccounts.h"
#include "testportal/TestPortal.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempDir.h"

namespace {

const char kTelnet[] = "/usr/bin/telnet";
const auto kWait = std::chrono::seconds(30);

// The folder of stand-ins and the folder of the snapshot tool, set before
// the daemon's fork: the child mounts one over the other.
std::string gStandIns;
std::string gToolFolder;
bool withStandIns() {
    return mountns::mountOverInNewNamespace(gStandIns.c_str(), gToolFolder.c_str());
}

// The portal's side of the test's own requests under /probe: recorded and
// answered; everything else goes to the accounts.
class Probes {
public:
    testportal::AapiAnswer handle(const testportal::AapiRequest& r) {
        std::lock_guard<std::mutex> lock(mLock);
        mSeen.push_back(r);
        return testportal::AapiAnswer::respond(200, DataSet::toXML(DataSet("probe answered")));
    }
    std::vector<testportal::AapiRequest> seen() {
        std::lock_guard<std::mutex> lock(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::vector<testportal::AapiRequest> mSeen;
};

// The lines of text that begin with an event's time stamp.
int eventLines(const std::string& text) {
    std::regex stamp("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), stamp),
                                          std::sregex_iterator()));
}

// The connection state under /status/services once it is want, read every
// 50 ms for at most 30 seconds; the last one read otherwise.
std::string awaitPortalState(apitest::ApiClient& api, const std::string& want) {
    std::string state;
    for (int i = 0; i < 600; ++i) {
        wirebytes::Response r = api.call(0, "/status/services/ZYLORPortal/connectionState");
        if (r.code == 200) state = DataSet::fromXML(r.body).value("");
        if (state == want) break;
        RealTime::sleepMs(50);
    }
    return state;
}

TEST(CLIDeviceTelnetTest, DeviceCommandsDriveThePortalTheEventLogAndTheSnapshotTool) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    std::string why;
    if (!mountns::available(why)) GTEST_SKIP() << "no private mounts: " << why;

    TempDir standIns("standins");
    standIns.write("snapshot", readFile(buildpaths::source("/nas/cli/tests/snapshot")));
    chmod(standIns.file("snapshot").c_str(), 0755);
    gStandIns = standIns.path();
    std::string tool = kSnapshotTool;
    gToolFolder = tool.substr(0, tool.rfind('/'));

    tlstest::TestPKI pki;
    testportal::TestPortal portal(pki.leaf("127.0.0.1"), 995);
    testportal::DeviceAccounts accounts;
    accounts.addAccount("alice", "wonderland");
    Probes probes;
    portal.setAapiHandler([&](const testportal::AapiRequest& r) {
        return r.uri.compare(0, 7, "/probe/") == 0 ? probes.handle(r) : accounts.handle(r);
    });

    daemontest::DaemonDirs dirs;
    dirs.useSchema(readFile(buildpaths::source("/data/etc/schema.xml")));
    {
        std::ofstream cas(dirs.etcDir + "/trustedCAs.pem");
        cas << readFile(pki.caFile());
        // The namespace has no network card to take the MAC address from.
        std::ofstream params(dirs.root() + "/dev_params");
        params << "board_id=Duobay_M\nsn=SN42\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n";
    }
    auto env = dirs.env();
    env.push_back({"ZYLOR_DEV_PARAMS", dirs.root() + "/dev_params"});
    env.push_back({"ZYLOR_DEBUG", "1"});
    env.push_back({"ZYLOR_CLI_PORT", "0"});
    PtyProcess daemon({buildpaths::zylord()}, env, withStandIns);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.expect("The device has started  (20000)", kWait)) << daemon.output();
    std::smatch m;
    std::string log = daemon.output();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("CLI listening on 0.0.0.0 port ([0-9]+)")));
    apitest::ApiClient api;
    ASSERT_TRUE(api.connected());

    PtyProcess telnet({kTelnet, "127.0.0.1", m[1]}, {{"TERM", "dumb"}});
    ASSERT_TRUE(telnet.started());
    // The prompt shows the host name, which follows the system's.
    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    const std::string prompt = std::string(machine) + "> ";
    ASSERT_TRUE(telnet.expect(prompt)) << telnet.output();
    // Runs a command line; what the daemon answered to it.
    auto run = [&](const std::string& line) {
        size_t from = telnet.output().size();
        telnet.type(line + "\r");
        EXPECT_TRUE(telnet.expect(prompt, kWait)) << line << "\n" << telnet.output();
        std::string said = telnet.output().substr(from);
        return said.substr(0, said.size() - prompt.size());
    };

    struct Case {
        const char* line;
        const char* answer;  // "": nothing at all
    };
    // A failed command's answer ends with the engine's mark.
#define FAILED "% Command failed\r\n"
    const Case cases[] = {
        {"test a b", "called cmd_test with \"test \"\r\n2 arguments:\r\n\ta\r\n\tb\r\n"},
        {"services", "Usage: services connect / attach <server> <user> <password>\r\n" FAILED},
        {"services attach 127.0.0.1", "Usage: attach <server> <user> <password>\r\n" FAILED},
        {"services attach 127.0.0.1 alice", "Usage: attach <server> <user> <password>\r\n" FAILED},
        {"portal", "Usage: portal get|exec url [cmdname params]\r\n" FAILED},
        {"portal get", "Usage: get <url>\r\n" FAILED},
        {"portal get /probe/a /probe/b", "Usage: get <url>\r\n" FAILED},
        {"portal exec /probe/run", "Usage: exec url cmdname [params]\r\n" FAILED},
        // A word that names nothing sends nothing, and says so.
        {"portal foo", "Usage: portal get|exec url [cmdname params]\r\n" FAILED},
        {"snap level", "Usage: snap debug <level>\r\n"},
        // The daemon's backup module, without settings or a portal: no
        // backup to start.
        {"cloud backup start", "No backup is configured\r\n" FAILED},
        {"cloud restore start snapshot", "Usage: cloud restore <start/cancel> snapshot <snapshot>\r\n" FAILED},
        {"cloud restore strat", "Usage: cloud restore <start/cancel> snapshot <snapshot>\r\n" FAILED},
        // Nothing lost, nothing cancelled either.
        {"cloud restore cancel", "No restore is running: nothing to cancel\r\n"},
        {"cloud listsnapshots", "Backup module is not initialized\r\n" FAILED},
        {"cloud debug on", "set cloud debug on\r\n"},
        // The storage holds no share.
        {"cloud clearcache", "No share on this device: no cache to clear\r\n"},
    };
#undef FAILED
    for (const Case& c : cases) {
        // The echo of the line and its end, the answer, the prompt's line end.
        EXPECT_EQ(run(c.line), std::string(c.line) + "\r\n" + c.answer + "\r\n") << c.line;
    }

    // Attached through the command line, the account is stored and the
    // management connection logs in with it.
    run("services attach 127.0.0.1 alice wonderland");
    EXPECT_EQ(awaitPortalState(api, "Connected"), "Connected") << daemon.output();
    wirebytes::Response r = api.call(0, "/config/services");
    ASSERT_EQ(r.code, 200) << r.body;
    DataSet stored = DataSet::fromXML(r.body);
    EXPECT_EQ(stored.get("serverName").value(""), "127.0.0.1") << r.body;
    EXPECT_EQ(stored.get("user").value(""), "alice") << r.body;
    ASSERT_EQ(accounts.devices().size(), 1u);
    std::vector<testportal::PortalCommand> sent = accounts.commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].uri, "/users/alice");
    EXPECT_EQ(sent[0].text("password"), "wonderland");
    EXPECT_EQ(sent.back().name, "loginDevice");
    std::shared_ptr<testportal::PortalConnection> attachLink = portal.awaitConnection();
    std::shared_ptr<testportal::PortalConnection> link = portal.awaitConnection();
    ASSERT_TRUE(attachLink && link);

    // portal get and exec reach the portal as management API requests over
    // that connection; the answer shows in the daemon's output.
    run("portal get /probe/state");
    ASSERT_TRUE(daemon.expect("probe answered", kWait)) << daemon.output();
    run("portal exec /probe/run ping a 1 b");
    ASSERT_TRUE(daemon.expect("probe answered", kWait)) << daemon.output();
    std::vector<testportal::AapiRequest> seen = probes.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, 0);
    EXPECT_EQ(seen[0].uri, "/probe/state");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, 3);
    EXPECT_EQ(seen[1].uri, "/probe/run");
    testportal::PortalCommand posted;
    ASSERT_TRUE(testportal::parsePortalCommand(seen[1].uri, seen[1].body, posted, why)) << why;
    EXPECT_EQ(posted.name, "ping");
    EXPECT_EQ(posted.text("a"), "1");
    // The last field had no value: it was left out.
    EXPECT_FALSE(posted.has("b")) << seen[1].body;
    // Both went over the management connection, as its transcript shows.
    int requests = 0;
    for (const testportal::TranscriptEntry& e : link->transcript())
        if (e.fromDevice && e.frame.payload.find("/probe/") != std::string::npos) ++requests;
    EXPECT_EQ(requests, 2);

    // One word, whatever it is ("attach" alone too), reconnects: the link
    // goes and a new one logs in.
    for (const char* line : {"services connect", "services attach"}) {
        run(line);
        EXPECT_TRUE(link->awaitClosed(30000)) << line;
        link = portal.awaitConnection(30000);
        ASSERT_TRUE(link) << line;
        EXPECT_EQ(awaitPortalState(api, "Connected"), "Connected") << line;
    }
    EXPECT_EQ(accounts.commands().back().name, "loginDevice");

    // More events than the short listing shows: one audit event each.
    for (int i = 0; i < 22; ++i) run("set /config/logging/general/LogKeepPeriod " + std::to_string(30 + i));
    std::string newest = run("logs");
    EXPECT_EQ(eventLines(newest), 20) << newest;
    EXPECT_NE(newest.find(" Notice  - A setting was changed \r\n"), std::string::npos) << newest;
    std::string all = run("logs all");
    EXPECT_GT(eventLines(all), 22) << all;
    EXPECT_NE(all.find("A setting was changed [ Setting:"), std::string::npos) << all;
    EXPECT_NE(all.find("Connected to the portal [ name:127.0.0.1 ip:127.0.0.1"), std::string::npos)
        << all;
    // No backup has run: no event names snapshot 17.
    EXPECT_EQ(eventLines(run("logs snap 17")), 0);

    // A share added to the backup selection on the command line: the element
    // has no class, and is read as a folder entry.
    ASSERT_EQ(mkdir((dirs.root() + "/storage/docs").c_str(), 0755), 0);
    const std::string tree = "/config/backup/backupPolicy/includeSets/All File Types/directoryTree";
    r = api.call(1, "/config/backup",
                 backupdaemon::backupSettingsXML(
                     "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
                     "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
                     "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">"
                     "<obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
                     "<att id=\"isIncluded\"><val>false</val></att><att id=\"children\"><list/></att>"
                     "</obj></att></obj></list></att></obj></att>"));
    ASSERT_EQ(r.code, 200) << r.body;
    std::string added = run("add \"" + tree + "/children\" name docs isIncluded true");
    EXPECT_NE(added.find("(Success)"), std::string::npos) << added;
    r = api.call(0, tree + "/children/docs/isIncluded");
    EXPECT_EQ(DataSet::fromXML(r.body).value(""), "true") << r.body << added;

    // snap level runs the tool at its fixed path and waits for it.
    EXPECT_EQ(run("snap level 3"), "snap level 3\r\nSetting snapshot debug level to \"3\"\r\n\r\n");
    EXPECT_EQ(readFile(standIns.file("snapshot.log")), "debug 3\n");
    run("snap level verbose");
    EXPECT_EQ(readFile(standIns.file("snapshot.log")), "debug 3\ndebug verbose\n");

    telnet.type("quit\r");
    telnet.readToEnd();
    telnet.reap();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    daemon.readToEnd(kWait);
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    EXPECT_TRUE(accounts.violations().empty());
}

}  // namespace
