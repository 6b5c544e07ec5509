// The remote-access tunnel of the running daemon: remote users reach the
// appliance's local servers through the test portal program's relay front,
// with the daemon logged in at the portal's fixed port in a private network
// namespace.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "db/DataSet.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/portal/tests/TunnelPeers.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "nas/tests/DaemonRuns.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using namespace backupdaemon;
using apitest::ApiClient;
using wirebytes::Response;

namespace {

// Whether an established TCP connection of this namespace whose local port
// is local, or whose remote port is remote, holds bytes its peer has not
// taken.
bool holdsUnsent(int local, int remote) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state, queues;
        fields >> slot >> here >> there >> state >> queues;
        size_t a = here.find(':'), b = there.find(':'), q = queues.find(':');
        if (state != "01" || a == std::string::npos || b == std::string::npos || q == std::string::npos) continue;
        if (std::stoul(queues.substr(0, q), nullptr, 16) == 0) continue;
        if (std::stoi(here.substr(a + 1), nullptr, 16) == local ||
            std::stoi(there.substr(b + 1), nullptr, 16) == remote)
            return true;
    }
    return false;
}

// The daemon's API with the shared steps through it.
class Api : public daemonruns::DaemonRuns {
public:
    Api() { api.reset(new ApiClient); }
};

}  // namespace

// A WebDAV server refuses a large upload early and resets the connection
// while the tunnel waits for it to take a segment, the portal link held back
// meanwhile: a second request through the tunnel and the cloud queries of
// the same portal connection go on.
TEST(ZylordTunnelTest, LocalServerResettingAnUploadLeavesTheTunnelAndThePortalLinkWorking) {
    ZYLOR_IN_NET_NAMESPACE();
    const size_t size = tunneltest::fillingSize();
    int listener = tunneltest::listenOn(3000);
    ASSERT_GE(listener, 0);
    TempDir state("portal-state");
    TempDir files("zylor-curl");
    portalprogram::Program portal(state.path(), {"--port", "995", "--name", "127.0.0.1", "--account",
                                                 "alice:wonderland", "--relay-front", "0"});
    ASSERT_EQ(portal.port(), 995);
    const int relayPort = atoi(portalprogram::slurp(state.path() + "/relay-port").c_str());
    ASSERT_GT(relayPort, 0);
    const std::string front = "http://127.0.0.1:" + std::to_string(relayPort);

    DaemonDirs dirs;
    dirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
    std::ofstream(dirs.etcDir + "/trustedCAs.pem") << portalprogram::slurp(state.path() + "/trustedCAs.pem");
    auto env = dirs.env();
    env.push_back({"ZYLOR_PORTAL_REPLY_WAIT", "20"});
    Daemon daemon(env);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    Api runs;
    ApiClient& c = runs.c();
    ASSERT_TRUE(c.connected());

    // Logged in with a backup folder, remote access switched on.
    ASSERT_EQ(c.call(1, "/config/backup", backupSettingsXML()).code, 200);
    ASSERT_EQ(setAccount(c).code, 200);
    ASSERT_TRUE(daemon.expect("(20021)", kWait)) << daemon.output();
    ASSERT_EQ(c.call(3, "/status/services", command("createFolder", {{"encryptionMode", "None"}})).code, 200);
    ASSERT_TRUE(runs.awaitOK()) << runs.status() << daemon.output();
    for (const char* path : {"/config/services/remoteAccess/fileRemoteAccess",
                             "/config/services/remoteAccess/adminRemoteAccess"})
        ASSERT_EQ(c.call(1, path, DataSet::toXML(DataSet(true))).code, 200) << path;
    ASSERT_EQ(c.call(0, "/proc/backup/snapshots").code, 200);

    // The upload: the server takes the connection and reads nothing, until
    // the device can't write to it and the portal can't write to the device.
    ASSERT_TRUE(writeFile(files.file("up"), std::string(size, 'u')));
    tunneltest::Command put("curl -sS --max-time 100 -H 'Expect:' -o /dev/null -w %{http_code} -T " +
                            files.file("up") + " " + front + "/files/up.bin");
    pollfd p = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << "the upload did not reach the local server";
    int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    // Once the daemon holds the segment the server has not taken, it reads
    // no more of the portal link, and the upload is larger than every
    // buffer on the way: the daemon's bytes for the server and then the
    // portal's for the daemon stay unsent until the reset.
    ASSERT_TRUE(daemon.readUntil("waits for its local server", std::chrono::seconds(60))) << daemon.output();
    ASSERT_TRUE(waitUntil([&] { return holdsUnsent(-1, 3000) && holdsUnsent(995, -1); },
                          std::chrono::seconds(60)));
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(served, refusal.data(), refusal.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(refusal.size()));
    tunneltest::resetConnection(served);
    ASSERT_TRUE(waitUntil([&] { return put.done(); }, std::chrono::seconds(120)));
    EXPECT_EQ(put.out(), "401");

    // A second request through the tunnel.
    {
        tunneltest::OneAnswer server(listener, "second");
        tunneltest::Command get("curl -sS --max-time 60 -w %{http_code} " + front + "/files/other");
        EXPECT_TRUE(waitUntil([&] { return get.done(); }, std::chrono::seconds(120)));
        EXPECT_TRUE(server.answered());
        EXPECT_EQ(get.out(), "second200");
    }

    // And a cloud query, which goes over the same portal connection.
    Response snapshots = c.call(0, "/proc/backup/snapshots", "", std::chrono::seconds(60));
    EXPECT_EQ(snapshots.code, 200) << snapshots.body;
    EXPECT_EQ(item(get(c, "/status/services/ZYLORPortal"), "connectionState"), "Connected");
    close(listener);
    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
    EXPECT_EQ(sanitizerReport(daemon.output()), "");
    int portalExit = portal.stop();
    EXPECT_TRUE(WIFEXITED(portalExit) && WEXITSTATUS(portalExit) == 0) << portalExit;
}
