// The running daemon against the test portal at the portal's fixed port, in
// a private network namespace: the account set through the local API makes
// it attach and log in; the services commands run as background tasks.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/Clock.h"
#include "common/tests/TLSTestPeer.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "testportal/DeviceAccounts.h"
#include "testportal/TestPortal.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using apitest::ApiClient;
using backupdaemon::command;
using backupdaemon::kWait;
using wirebytes::Response;

namespace {

// The record of a background task once it has left "Running", read through
// the API every 50 ms for at most 30 seconds.
DataSet awaitTask(ApiClient& c, int id) {
    DataSet task;
    for (int i = 0; i < 600; ++i) {
        Response r = c.call(0, "/proc/bgtasks/" + std::to_string(id));
        if (r.code != 200) return DataSet::NullDataSet;
        task = DataSet::fromXML(r.body);
        if (task.get("status").value() != "Running") return task;
        RealTime::sleepMs(50);
    }
    return task;
}

}  // namespace

TEST(ZylordPortalTest, AccountSetThroughTheApiAttachesLogsInAndServesTheCommands) {
    ZYLOR_IN_NET_NAMESPACE();
    tlstest::TestPKI pki;
    testportal::TestPortal portal(pki.leaf("127.0.0.1"), 995);
    testportal::DeviceAccounts accounts;
    accounts.addAccount("alice", "wonderland");
    portal.setAapiHandler(accounts.handler());

    DaemonDirs dirs;
    dirs.useSchema(readFile(buildpaths::source("/data/etc/schema.xml")));
    {
        std::ofstream cas(dirs.etcDir + "/trustedCAs.pem");
        cas << readFile(pki.caFile());
    }
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());

    // A wrong password: the attach is refused, the failure published.
    // A fresh device has no account: the settings start from the defaults.
    EXPECT_EQ(backupdaemon::get(c, "/config/services"), DataSet::NullDataSet);
    DataSet settings = backupdaemon::servicesSettings(c);
    settings.set("serverName", DataSet("127.0.0.1"));
    settings.set("user", DataSet("alice"));
    settings.set("password", DataSet("looking-glass"));
    ASSERT_EQ(c.call(1, "/config/services", DataSet::toXML(settings)).code, 200);
    ASSERT_TRUE(daemon.expect("(20023)", kWait)) << daemon.output();
    Response r = c.call(0, "/status/services/ZYLORPortal");
    DataSet status = DataSet::fromXML(r.body);
    EXPECT_EQ(status.get("connectionState").value(), "Disconnected") << r.body;
    EXPECT_EQ(status.get("failedConnectionError").value(),
              "attach failed: Invalid user name or password");

    // The right one: attached, secret stored, logged in.
    settings.set("password", DataSet("wonderland"));
    ASSERT_EQ(c.call(1, "/config/services", DataSet::toXML(settings)).code, 200);
    ASSERT_TRUE(daemon.expect("(20021)", kWait)) << daemon.output();
    r = c.call(0, "/status/services/ZYLORPortal");
    status = DataSet::fromXML(r.body);
    EXPECT_EQ(status.get("connectionState").value(), "Connected") << r.body;
    EXPECT_EQ(status.get("connectedAddress").value(), "127.0.0.1");
    r = c.call(0, "/config/services/deviceName");
    EXPECT_EQ(DataSet::fromXML(r.body).value(), "device1") << r.body;
    std::vector<testportal::PortalCommand> sent = accounts.commands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].uri, "/users/alice");
    EXPECT_EQ(sent[1].text("password"), "wonderland");
    EXPECT_EQ(sent[2].name, "loginDevice");
    EXPECT_EQ(sent[2].text("sharedSecret"), accounts.devices()[0].sharedSecret);
    // The network namespace gives the machine no address: port 0 has none,
    // and the login leaves it out without an error.
    EXPECT_EQ(backupdaemon::get(c, "/status/network/ports/0/ip/address"), DataSet::NullDataSet);
    EXPECT_FALSE(sent[2].has("privateIP"));
    EXPECT_EQ(daemon.output().find("Failed to get device ip address"), std::string::npos)
        << daemon.output();
    // The relay of the device's pages is switched on through the settings.
    for (const char* path : {"/config/services/remoteAccess/fileRemoteAccess",
                             "/config/services/remoteAccess/adminRemoteAccess"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(backupdaemon::get(c, path).value(""), "false");
        ASSERT_EQ(c.call(1, path, DataSet::toXML(DataSet(true))).code, 200);
        EXPECT_EQ(backupdaemon::get(c, path).value(""), "true");
    }

    // A lost link: published, then the connector comes back after its delay.
    std::shared_ptr<testportal::PortalConnection> first = portal.awaitConnection();
    std::shared_ptr<testportal::PortalConnection> link = portal.awaitConnection();
    ASSERT_TRUE(first && link);
    link->drop();
    ASSERT_TRUE(daemon.expect("(20022)", kWait)) << daemon.output();
    ASSERT_TRUE(daemon.expect("(20021)", kWait)) << daemon.output();
    ASSERT_TRUE(portal.awaitConnection());

    // "attach" answers with a task id at once; the task ends on a
    // connection of its own, closed afterwards.
    r = c.call(3, "/status/services",
               command("attach", {{"server", "127.0.0.1"}, {"user", "alice"},
                                  {"password", "wonderland"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    int id = DataSet::fromXML(r.body).get("id").intValue();
    DataSet task = awaitTask(c, id);
    ASSERT_NE(task, DataSet::NullDataSet);
    EXPECT_EQ(task.get("status").value(), "Completed") << DataSet::toXML(task);
    EXPECT_EQ(task.get("description").value(), "Finish successfully");
    EXPECT_EQ(task.get("result/rc").value(), "Attached");
    std::shared_ptr<testportal::PortalConnection> own = portal.awaitConnection();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->awaitClosed());

    // "checkLogin" with the stored secret.
    r = c.call(3, "/status/services",
               command("checkLogin", {{"server", "127.0.0.1"}, {"user", "alice"},
                                      {"sharedSecret", accounts.devices()[0].sharedSecret.c_str()}}));
    ASSERT_EQ(r.code, 200) << r.body;
    task = awaitTask(c, DataSet::fromXML(r.body).get("id").intValue());
    EXPECT_EQ(task.get("result/rc").value(), "LoggedIn") << DataSet::toXML(task);

    // A cloud folder, encrypted under a key of the default mode.
    r = c.call(3, "/status/services", command("createFolder", {{"encryptionMode", "Default"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    task = awaitTask(c, DataSet::fromXML(r.body).get("id").intValue());
    EXPECT_EQ(task.get("description").value(), "Completed OK") << DataSet::toXML(task);
    EXPECT_EQ(task.get("result/createFolderRC").value(), "OK") << DataSet::toXML(task);
    EXPECT_EQ(accounts.lastKeyCheck(), "");
    EXPECT_TRUE(accounts.violations().empty());

    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.readUntil(nullptr, kWait));
    int exit = daemon.reap();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}
