// The running daemon's backup module through the local API, against the test
// portal program at the portal's fixed port in a private network namespace:
// the folder attach after the login, its status under /proc/backup, and the
// texts and result codes that each kind of attach answer leaves.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/Clock.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "nas/tests/DaemonRuns.h"
#include "testportal/ScriptedAnswers.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using apitest::ApiClient;
using wirebytes::Response;

using namespace backupdaemon;

namespace {

// The daemon's API with the shared steps through it.
class Api : public daemonruns::DaemonRuns {
public:
    // The client is made together with the object, and the test asks connected() right after, so
    // an Api is constructed only once the daemon has reported its configuration loaded.
    Api() { api.reset(new ApiClient); }
};

}  // namespace

// One portal and one daemon serve the whole test, and each stage builds on the state the one
// before it left: first the status before settings and login, then the missing folder and its
// creation, then a loop that scripts one attach answer per case. The loop needs the logged-in
// account from the earlier stages, so the order can't be changed.
TEST(ZylordBackupTest, AttachesAfterTheLoginAndGivesEachAttachAnswerItsText) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir state("portal-state");
    portalprogram::Program portal(state.path(), {"--port", "995", "--name", "127.0.0.1",
                                                 "--account", "alice:wonderland:open sesame"});
    // Nothing in this test tells the daemon which port to use, so the portal must really hold this
    // one; otherwise the test ends here instead of in a later wait for the login.
    ASSERT_EQ(portal.port(), 995);

    DaemonDirs dirs;
    dirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
    // The certificate file is taken from the portal's state folder, so the portal has to be
    // started first. The unnamed stream is destroyed at the end of the statement, which flushes
    // and closes the copy before the daemon starts.
    std::ofstream(dirs.etcDir + "/trustedCAs.pem") << portalprogram::slurp(state.path() + "/trustedCAs.pem");
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    Api runs;
    ApiClient& c = runs.c();
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(item(get(c, "/proc/backup/status"), "desc"), "Backup module is not initialized");

    // The first argument of call picks the operation: 0 reads, 1 stores the given XML and 3 runs a
    // command. Storing the settings alone moves the status on from "not initialized", and with no
    // account set yet the next text is the failed connection.
    ASSERT_EQ(c.call(1, "/config/backup", backupSettingsXML()).code, 200);
    EXPECT_EQ(item(get(c, "/proc/backup/status"), "desc"), "Connection to the ZYLOR Portal has failed");
    ASSERT_EQ(setAccount(c).code, 200);
    ASSERT_TRUE(daemon.expect("(20021)", kWait)) << daemon.output();

    // The portal has no folder of the device yet.
    DataSet status = awaitStatus(c);
    EXPECT_EQ(item(status, "desc"), "No backup folder exists for this device");
    EXPECT_EQ(item(status, "id"), "Error");
    // The transcript proves that the status text came from an attach that reached the portal, not
    // from a state the daemon assumed by itself.
    EXPECT_NE(portalprogram::slurp(state.path() + "/transcript.log").find("command attachFolder on /devices/"),
              std::string::npos);

    // The services command makes one and the module takes it.
    Response r = c.call(3, "/status/services", command("createFolder", {{"encryptionMode", "None"}}));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(runs.awaitOK()) << daemon.output();
    status = get(c, "/proc/backup/status");
    EXPECT_EQ(item(status, "desc"), "OK");
    EXPECT_EQ(item(status, "id"), "OK");

    // Each answer to the attach that a change of the settings starts.
    const std::string key = att("encryptedFolderKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // The code and body are what the portal sends back. With code 200 the rc attribute selects the
    // text; with code 500 the text is "Failed to attach folder: " followed by the msg, or by a
    // substitute when there is no msg or no body. The refusals by rc and the unparsable body reach
    // the history, while rc 0, a missing rc and the 500 answers do not.
    struct Case {
        const char* name;
        int code;
        std::string body;
        const char* desc;  // a prefix for "Failed with error"
        const char* id;
        bool recorded;     // in the history
    } cases[] = {
        {"rc 0", 200, answer(att("rc", "0") + att("folderID", "100")), "OK", "OK", false},
        {"rc 1", 200, answer(att("rc", "1")), "No backup folder exists for this device", "Error", true},
        {"rc 2", 200, answer(att("rc", "2")), "Internal server error", "Error", true},
        {"rc 3", 200, answer(att("rc", "3")), "Permission denied", "Error", true},
        {"rc 4 without key", 200, answer(att("rc", "4") + att("passPhraseSalt", "AAAAAA==")),
         "Failed to fetch the encrypted Folder Key", "Error", true},
        {"rc 4 without salt", 200, answer(att("rc", "4") + key),
         "Failed to fetch the passphrase salt", "Error", true},
        {"rc 4 with a short salt", 200, answer(att("rc", "4") + key + att("passPhraseSalt", "AAAA")),
         "Failed with error", "Error", true},
        {"rc 5", 200, answer(att("rc", "5")), "The encryption passphrase is incorrect", "Error", true},
        {"rc 9", 200, answer(att("rc", "9")), "Unknown error", "Error", true},
        {"no rc", 200, answer(att("folderID", "100")), "Invalid Portal response code", "Error", false},
        {"500 with msg", 500, answer(att("rc", "500") + att("msg", "Account suspended")),
         "Failed to attach folder: Account suspended", "Error", false},
        {"500 without msg", 500, answer(att("rc", "500")), "Failed to attach folder: unknown problem",
         "Error", false},
        {"500 without body", 500, "", "Failed to attach folder: Internal Error", "Error", false},
        {"unparsable body", 200, "<obj><att id=", "Failed with error", "Error", true},
    };
    // Each case stores a different interval, 2 for the first and 15 for the fourteenth, so no put
    // repeats a value the loop has already stored and each one is a change that starts an attach.
    int round = 2;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A known history text first, so an answer that records nothing shows.
        ASSERT_TRUE(testportal::scriptAnswer(state.path(), "attachFolder", k.code, k.body));
        // This put sets off the attach, so the answer must be scripted before it. The other way
        // round, the attach could get the portal's ordinary answer and the scripted one would be
        // left for a later case.
        ASSERT_EQ(c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(round++))).code, 200);
        status = awaitStatus(c);
        std::string desc = item(status, "desc");
        // Only the first strlen(k.desc) characters are compared: for "Failed with error" those are
        // 17, and any detail after them is accepted. A text shorter than the prefix compares
        // unequal, so it fails here without reading past its end.
        EXPECT_EQ(desc.compare(0, strlen(k.desc), k.desc), 0) << desc;
        EXPECT_EQ(item(status, "id"), k.id);
        DataSet history = get(c, "/proc/backup/history");
        if (k.recorded) {
            // The history is compared with the whole text just read from the status, not with the
            // table's prefix, so the detail after "Failed with error" has to match as well.
            EXPECT_EQ(item(history, "syncLastStatus/lastSyncResult"), desc);
            EXPECT_EQ(item(history, "syncLastStatus/lastSyncRC"), "Failed");
        } else {
            // The history may still hold an earlier case's text, so the check is only that this
            // case's text is not there. After "rc 9" it holds "Unknown error", and "no rc" passes
            // as long as "Invalid Portal response code" has not replaced it.
            EXPECT_NE(item(history, "syncLastStatus/lastSyncResult"), desc);
        }
    }
    // Opening a missing file for reading fails, so a stream that is not good means that no
    // scripted answer was left unused after the last case.
    std::ifstream leftover(state.path() + "/answer.attachFolder");
    EXPECT_FALSE(leftover.good());

    int exit = exitOf(daemon);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a daemon
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

TEST(ZylordBackupTest, DaemonWhoseBackupModuleFailsToComeUpRunsWithoutIt) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    std::string schema = portalprogram::slurp(buildpaths::source("/data/etc/schema.xml"));
    // Without /proc/backup in the schema the module can't register.
    const std::string field = "<field id=\"backup\" type=\"BackupProc\" mandatory=\"false\"/>";
    // Checked before the erase: with npos as the position erase would throw, and a schema that
    // words this field differently should show up as a clear failure.
    ASSERT_NE(schema.find(field), std::string::npos);
    schema.erase(schema.find(field), field.size());
    dirs.useSchema(schema);
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    EXPECT_NE(daemon.output().find("Sync module - can't register /proc/backup"), std::string::npos)
        << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());
    // The portal's service status must still answer, which shows that the failed registration took
    // down only the backup module and not the API or the other services.
    EXPECT_EQ(c.call(0, "/status/services/ZYLORPortal").code, 200) << daemon.output();
    // The settings have a path of their own apart from /proc/backup, so storing them is accepted
    // even though the module did not register.
    Response put = c.call(1, "/config/backup", backupSettingsXML());
    EXPECT_EQ(put.code, 200) << put.body;
    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

// Neither a portal program nor an account exists here, so the module gets its settings but can't
// connect, and the daemon has to answer and shut down in that state.
TEST(ZylordBackupTest, DaemonWithTheModuleStartsAndStopsCleanlyUnconnected) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());
    Response put = c.call(1, "/config/backup", backupSettingsXML());
    ASSERT_EQ(put.code, 200) << put.body << daemon.output();
    DataSet status = get(c, "/proc/backup/status");
    EXPECT_EQ(item(status, "desc"), "Connection to the ZYLOR Portal has failed");
    // Having no connection has an id of its own, "Disconnected", whereas an attach that the portal
    // refuses gives "Error".
    EXPECT_EQ(item(status, "id"), "Disconnected");
    EXPECT_EQ(item(get(c, "/proc/backup/backupStatus"), "isDisabled"), "false");
    // The whole tree reads without the portal; the snapshots alone do not.
    EXPECT_EQ(c.call(0, "/proc").code, 200);
    EXPECT_EQ(c.call(0, "/proc/backup").code, 200);
    EXPECT_NE(c.call(0, "/proc/backup/snapshots").code, 200);
    // The daemon is stopped while the module is still without a connection, and must nevertheless
    // end by itself with code 0.
    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}
