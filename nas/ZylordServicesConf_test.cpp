// The one-step services configuration of the running daemon through its
// local API: "easyServicesSet", "easyServicesGet" and "easyServicesUnset" of
// /config, against the test portal program at the portal's fixed port in a
// private network namespace.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/portal/SecretAccount.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "nas/tests/DaemonRuns.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using namespace backupdaemon;
using apitest::ApiClient;
using wirebytes::Response;

namespace {

// An interval of 24 hours and 0 minutes, which SetRequest takes unless a test says otherwise.
// Nothing here waits for the schedule to come due: these tests look at settings and at the state
// after attaching.
const char kDailySchedule[] =
    "<obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
    "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>0</val></att>"
    "<att id=\"hours\"><val>24</val></att></obj></att></obj>";
// The same shape as the daily schedule but 0 hours and 0 minutes, so a refusal must come from the
// value itself and not from a missing field or a wrong class.
const char kZeroSchedule[] =
    "<obj class=\"TaskSchedule\"><att id=\"mode\"><val>Interval</val></att>"
    "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"minutes\"><val>0</val></att>"
    "<att id=\"hours\"><val>0</val></att></obj></att></obj>";

// One "easyServicesSet" request; a null text leaves its field out.
struct SetRequest {
    // Server, user and password match the name and account that the first test gives its portal
    // program, so an unchanged request can log in there.
    std::string server = "127.0.0.1";
    std::string user = "alice";
    const char* password = "wonderland";
    // Paths start with the share's name and need no slash at either end; the answer shows "docs"
    // as "/docs/". Unlike the pointer fields below, this one has no way to be left out.
    std::vector<std::string> directories = {"docs"};
    const char* mode = "None";
    const char* passPhrase = nullptr;
    const char* schedule = kDailySchedule;
};

// Builds the request from the inside out: the account and the backup settings become "services"
// and "backup" of one parameter object, which is then wrapped as a user-defined command and turned
// into XML text for the API call.
std::string setCommand(const SetRequest& q) {
    DataSet account(DataSet::OBJECT, "EasyServicesAccount", nullptr, false);
    account.set("serverName", DataSet(q.server.c_str()));
    account.set("user", DataSet(q.user.c_str()));
    // Only a null pointer leaves the field out. An empty text would still be sent, which is a
    // different request.
    if (q.password) account.set("password", DataSet(q.password));
    DataSet backup(DataSet::OBJECT, "EasyServicesBackup", nullptr, false);
    // The list is set even when it holds no entries, so an empty selection travels as an empty
    // list and not as a missing field. The first test relies on this to select nothing.
    DataSet dirs(DataSet::LIST, nullptr, nullptr, false);
    for (const std::string& d : q.directories) dirs.add(DataSet(d.c_str()));
    backup.set("directories", dirs);
    // The schedule is XML text and is parsed into a nested object here. Passing it through
    // DataSet(text), as the neighbouring fields are, would send a plain string instead.
    if (q.schedule) backup.set("schedule", DataSet::fromXML(q.schedule));
    if (q.mode) backup.set("encryptionMode", DataSet(q.mode));
    if (q.passPhrase) backup.set("passPhrase", DataSet(q.passPhrase));
    DataSet params(DataSet::OBJECT, "EasyServicesSetParam", nullptr, false);
    params.set("services", account);
    params.set("backup", backup);
    return DataSet::toXML(
        NASSession::generateCmdDS("easyServicesSet", params, NASSession::CMD_USER_DEFINED));
}

// Call type 3 carries a command object to the path, where these tests write a plain setting with
// type 1. The response comes back unchecked, since many tests expect a refusal.
Response easySet(ApiClient& c, const SetRequest& q) { return c.call(3, "/config", setCommand(q)); }
Response easy(ApiClient& c, const char* method) { return c.call(3, "/config", command(method, {})); }

// Reads the folder list out of a Set or Get answer, in the answer's order. A null answer, a
// missing or null "backup", and a missing or null list all give an empty vector, just as an empty
// list does.
std::vector<std::string> directoriesOf(const DataSet& answer) {
    std::vector<std::string> out;
    // The null test comes first so that isExist() is not asked of a null answer. The same order is
    // kept for the inner object below.
    DataSet list = answer == DataSet::NullDataSet || !answer.isExist("backup")
                       ? DataSet::NullDataSet
                       : answer.get("backup");
    if (list == DataSet::NullDataSet || !list.isExist("directories")) return out;
    list = list.get("directories");
    if (list == DataSet::NullDataSet) return out;
    for (int i = 0; i < list.length(); ++i) out.push_back(list.get(i).value(""));
    return out;
}

// A refused command answers with an object whose "msg" is the reason, and this picks that text out
// for comparison.
std::string errorOf(const Response& r) { return item(DataSet::fromXML(r.body), "msg"); }

// item() gives the marks "(absent)" and "(null)" in place of a text when there is no value. Both
// count as not held, so a test need not care which way a setting was cleared; an empty text still
// counts as held.
bool held(const std::string& text) { return text != "(absent)" && text != "(null)"; }

// A daemon with the shares "docs" (holding "docs/work") and "media".
class EasyDaemon : public daemonruns::DaemonRuns {
public:
    // Lays out schema, shares and files before any process runs. An empty argument takes the
    // schema from the source tree; a test that needs a different one passes the whole text, not a
    // path.
    explicit EasyDaemon(const std::string& schema = "") {
        dirs.useSchema(schema.empty() ? portalprogram::slurp(buildpaths::source("/data/etc/schema.xml"))
                                      : schema);
        // The order matters: mkdir makes one level at a time, so "docs" must come before
        // "docs/work".
        for (const char* dir : {"docs", "docs/work", "media"})
            mkdir((dirs.root() + "/storage/" + dir).c_str(), 0755);
        // Gives the last test a path that exists but is a file.
        std::ofstream(dirs.root() + "/storage/docs/work/notes.txt") << "notes";
    }
    // Copies the portal's CA file into the daemon's own configuration folder. The portal program
    // must have written it by then, so the call belongs between launching the portal and start().
    void trustPortal(const std::string& portalState) {
        std::ofstream(dirs.etcDir + "/trustedCAs.pem")
            << portalprogram::slurp(portalState + "/trustedCAs.pem");
    }
    // May be called again after stop(): it makes a new process and a new client over the same
    // folders, so the second run finds what the first one stored. A failed ASSERT leaves only this
    // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start() {
        daemon.reset(new Daemon(dirs.env()));
        ASSERT_TRUE(daemon->started());
        // The client connects only after this log line, so that the test does not race the
        // daemon's start-up.
        ASSERT_TRUE(daemon->readUntil("Configuration loaded", kWait)) << daemon->output();
        api.reset(new ApiClient);
        ASSERT_TRUE(api->connected());
    }
    // The status is in the form wait() gives, so WIFEXITED is tested first: a daemon ended by a
    // signal fails here too, and not only one that returns a code other than 0.
    void stop() {
        int exit = exitOf(*daemon);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon->output();
    }

    // Declared before the daemon, so it is destroyed after it: the Daemon object is gone before
    // the folders its process works in.
    DaemonDirs dirs;
    std::unique_ptr<Daemon> daemon;
};

}  // namespace

// Follows one device through its whole life: set, attach, read back, change the folders twice,
// unset, and start again. Each part builds on the state the one before it left.
TEST(ZylordServicesConfTest, OneStepSetAttachesLogsInAndMakesTheBackupFolder) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir state("portal-state");
    portalprogram::Program portal(state.path(), {"--port", "995", "--name", "127.0.0.1",
                                                 "--account", "alice:wonderland"});
    ASSERT_EQ(portal.port(), 995);
    EasyDaemon d;
    d.trustPortal(state.path());
    ASSERT_NO_FATAL_FAILURE(d.start());

    SetRequest q;
    q.server = "127.0.0.1";
    // One folder below a share and one whole share, so both depths are seen in the answer, as
    // "/docs/work/" and "/media/".
    q.directories = {"docs/work", "media"};
    Response r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body << d.daemon->output();
    DataSet answer = DataSet::fromXML(r.body);
    EXPECT_STREQ(answer.getClass(), "EasyServicesGetResult");
    EXPECT_EQ(item(answer, "services/serverName"), "127.0.0.1");
    EXPECT_EQ(item(answer, "services/user"), "alice");
    EXPECT_EQ(directoriesOf(answer), (std::vector<std::string>{"/docs/work/", "/media/"}));
    EXPECT_EQ(item(answer, "backup/encryptionMode"), "None");
    // Both folders end up in a single include set, not one set for each, and nothing is excluded.
    DataSet sets = get(d.c(), "/config/backup/backupPolicy/includeSets");
    ASSERT_EQ(sets.length(), 1);
    EXPECT_EQ(item(sets.get(0), "name"), "All File Types");
    EXPECT_EQ(item(sets.get(0), "comment"), "Backup all the files in specified folders");
    EXPECT_EQ(item(sets.get(0), "isEnabled"), "true");
    EXPECT_EQ(get(d.c(), "/config/backup/backupPolicy/excludeSets").length(), 0);

    // The management module attaches and logs in; the backup module finds
    // no folder and makes one, as the one-step set allows.
    ASSERT_TRUE(d.daemon->expect("(20021)", kWait)) << d.daemon->output();
    EXPECT_TRUE(d.awaitOK()) << d.status() << d.daemon->output();
    // Read only after the daemon reports OK, by which time the attach and the making of the folder
    // have reached the portal. The transcript shows them from the portal's side, apart from what
    // the daemon says of itself.
    std::string transcript = portalprogram::slurp(state.path() + "/transcript.log");
    EXPECT_NE(transcript.find("command attachFolder on /devices/"), std::string::npos);
    EXPECT_NE(transcript.find("command createBackupFolder on /devices/"), std::string::npos)
        << transcript;

    r = easy(d.c(), "easyServicesGet");
    ASSERT_EQ(r.code, 200) << r.body;
    answer = DataSet::fromXML(r.body);
    EXPECT_EQ(item(answer, "portalConnectionState"), "Connected");
    // The text is compared with the status tree's own field and not with a fixed wording, so the
    // two views must agree whatever the wording is.
    EXPECT_EQ(item(answer, "portalConnectionDesc"),
              item(get(d.c(), "/status/services/ZYLORPortal"), "failedConnectionError"));
    EXPECT_EQ(item(answer, "backupState"), "OK");
    EXPECT_EQ(item(answer, "backupStateDesc"), "OK");
    EXPECT_EQ(directoriesOf(answer), (std::vector<std::string>{"/docs/work/", "/media/"}));
    EXPECT_TRUE(held(item(get(d.c(), "/config/services"), "sharedSecret")));

    // "/" takes everything; an empty list nothing. The same account keeps
    // the device attached.
    q.directories = {"/"};
    r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(directoriesOf(DataSet::fromXML(r.body)), (std::vector<std::string>{"/"}));
    sets = get(d.c(), "/config/backup/backupPolicy/includeSets");
    ASSERT_EQ(sets.length(), 1);
    // "/" is stored as the root marked included with null children, not as a list of today's
    // shares.
    EXPECT_EQ(item(sets.get(0), "directoryTree/isIncluded"), "true");
    EXPECT_EQ(item(sets.get(0), "directoryTree/children"), "(null)");
    q.directories = {};
    r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(directoriesOf(DataSet::fromXML(r.body)), std::vector<std::string>{});
    EXPECT_TRUE(held(item(get(d.c(), "/config/services"), "sharedSecret")));

    // Unset removes both settings objects: the device has no account, and
    // no connection is made without one.
    r = easy(d.c(), "easyServicesUnset");
    ASSERT_EQ(r.code, 200) << r.body << d.daemon->output();
    answer = DataSet::fromXML(r.body);
    EXPECT_EQ(get(d.c(), "/config/backup"), DataSet::NullDataSet);
    EXPECT_FALSE(held(item(answer, "backup")));
    EXPECT_EQ(get(d.c(), "/config/services"), DataSet::NullDataSet);
    // Passes both when "services" is missing and when it is present but null.
    EXPECT_FALSE(answer.isExist("services") && answer.get("services") != DataSet::NullDataSet) << r.body;
    EXPECT_EQ(item(get(d.c(), "/status/services/ZYLORPortal"), "connectionState"), "Disconnected");
    // A second start finds what Unset left, and connects to nothing.
    d.stop();
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(get(d.c(), "/config/backup"), DataSet::NullDataSet);
    EXPECT_EQ(get(d.c(), "/config/services"), DataSet::NullDataSet);
    DataSet link = get(d.c(), "/status/services/ZYLORPortal");
    EXPECT_EQ(item(link, "connectionState"), "Disconnected");
    // No time for a next try is set and the log shows no attempt to resolve a server, so the
    // daemon is idle and not merely between two tries.
    EXPECT_FALSE(held(item(link, "nextConnectionRetry")));
    EXPECT_EQ(d.daemon->output().find("Failed resolving server name"), std::string::npos)
        << d.daemon->output();
    d.stop();
}

// Checks which changes of a request part the two shared secrets from their settings. No portal
// runs here, so the test writes both secrets itself and each result comes from the set command
// alone.
TEST(ZylordServicesConfTest, SharedSecretsAreResetByTheirRules) {
    ZYLOR_IN_NET_NAMESPACE();
    EasyDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Starts in passphrase mode with a phrase, so that the cases below have a phrase and a mode to
    // change.
    SetRequest base;
    base.server = "portal.example.com";
    base.password = "pw1";
    base.mode = "Passphrase";
    base.passPhrase = "phrase1";

    // portalKept: the secret is the new request's account's, and the device
    // logs in with it; otherwise it stays with the account it was issued
    // for, and the device attaches to the new one.
    struct Case {
        const char* name;
        SetRequest request;
        bool portalKept;
        // Whether the backup settings still hold their secret afterwards. The two flags are
        // checked differently: the services secret stays stored in each case and may only stop
        // fitting the account, while the backup one is removed.
        bool backupKept;
    };
    std::vector<Case> cases;
    // Copies the base request and lets the lambda alter the copy, so a case differs from the base
    // only in what its lambda touches.
    auto add = [&](const char* name, bool portalKept, bool backupKept, auto change) {
        Case k{name, base, portalKept, backupKept};
        change(k.request);
        cases.push_back(k);
    };
    add("the same request", true, true, [](SetRequest&) {});
    add("server in other letter case", true, true, [](SetRequest& q) { q.server = "PORTAL.Example.COM"; });
    // Server and user are compared without regard to letter case, but the password is not: "Alice"
    // is the same account as "alice", while "PW1" is a change from "pw1".
    add("user in other letter case", true, true, [](SetRequest& q) { q.user = "Alice"; });
    add("new password", false, false, [](SetRequest& q) { q.password = "pw2"; });
    add("password in other letter case", false, false, [](SetRequest& q) { q.password = "PW1"; });
    add("new server, same passphrase and mode", false, false,
        [](SetRequest& q) { q.server = "other.example.com"; });
    // Passphrase and mode concern the backup alone, so the portal secret still fits. A change of
    // server or password, by contrast, costs both.
    add("new passphrase", true, false, [](SetRequest& q) { q.passPhrase = "phrase2"; });
    add("new encryption mode", true, false, [](SetRequest& q) { q.mode = "Default"; });
    add("other folders only", true, true, [](SetRequest& q) { q.directories = {"media"}; });

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Sets the base again so that no case depends on the one before. The secrets are written
        // after it, because going back from, say, "phrase2" to "phrase1" is itself a change that
        // drops the backup secret.
        Response r = easySet(d.c(), base);
        ASSERT_EQ(r.code, 200) << r.body;
        ASSERT_EQ(d.c().call(1, "/config/services/sharedSecret", DataSet::toXML(DataSet("S"))).code, 200);
        ASSERT_EQ(d.c().call(1, "/config/backup/sharedSecret", DataSet::toXML(DataSet("B"))).code, 200);
        r = easySet(d.c(), k.request);
        ASSERT_EQ(r.code, 200) << r.body;
        DataSet services = get(d.c(), "/config/services");
        EXPECT_TRUE(held(item(services, "sharedSecret")));
        // A secret being stored is not enough: fits() tells whether it belongs to the account now
        // in the same object.
        EXPECT_EQ(secretaccount::fits(services), k.portalKept);
        EXPECT_EQ(held(item(get(d.c(), "/config/backup"), "sharedSecret")), k.backupKept);
        // The answer shows the settings as committed.
        DataSet answer = DataSet::fromXML(r.body);
        EXPECT_EQ(secretaccount::fits(answer.get("services")), k.portalKept);
        EXPECT_EQ(held(item(answer, "backup/sharedSecret")), k.backupKept);
        // The account the secret was issued for, set again (a mistyped one
        // corrected), is no change: the secret is its own again.
        ASSERT_EQ(easySet(d.c(), base).code, 200);
        services = get(d.c(), "/config/services");
        EXPECT_TRUE(held(item(services, "sharedSecret")));
        EXPECT_TRUE(secretaccount::fits(services));
    }
    d.stop();
}

TEST(ZylordServicesConfTest, FailedSetsReportTheReasonAndKeepTheBackupSelection) {
    ZYLOR_IN_NET_NAMESPACE();
    EasyDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    SetRequest base;
    base.server = "first.example.com";
    base.directories = {"docs/work"};
    Response r = easySet(d.c(), base);
    ASSERT_EQ(r.code, 200) << r.body;
    // The whole policy is kept as text, so a change anywhere in it shows up in each round's
    // comparison.
    const std::string storedPolicy = DataSet::toXML(get(d.c(), "/config/backup/backupPolicy"));
    // Written after the good set so that there is a secret to lose if a refused set touched the
    // account.
    ASSERT_EQ(d.c().call(1, "/config/services/sharedSecret", DataSet::toXML(DataSet("S"))).code, 200);

    struct Case {
        const char* name;
        std::vector<std::string> directories;
        const char* mode;
        const char* passPhrase;
        const char* schedule;
        const char* password;
        // Searched for as part of the message, so the folder texts can leave out the temporary
        // root that stands before "/storage".
        std::string error;
    } cases[] = {
        {"a folder that does not exist", {"docs/gone"}, "None", nullptr, kDailySchedule, "pw",
         "/storage/docs/gone doesn't exist"},
        {"a share that does not exist", {"docs/work", "nosuch"}, "None", nullptr, kDailySchedule, "pw",
         "Folder nosuch doesn't exist"},
        {"a folder above its share", {"docs/.."}, "None", nullptr, kDailySchedule, "pw",
         "Folder docs/.. doesn't exist"},
        {"the passphrase mode without a passphrase", {"docs"}, "Passphrase", nullptr, kDailySchedule,
         "pw", "\"Encryption Passphrase\" is a required field. Please type a passphrase."},
        {"a schedule the backup module vetoes", {"docs"}, "None", nullptr, kZeroSchedule, "pw",
         "Invalid backup scheduling settings : interval must be positive"},
        {"no password", {"docs"}, "None", nullptr, kDailySchedule, nullptr,
         "Password is a required field"},
    };
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetRequest q;
        // Each round names a server of its own, "server1.example.com" to "server6.example.com".
        // Any part of a refused account that got written would therefore differ from
        // "first.example.com".
        q.server = "server" + std::to_string(++round) + ".example.com";
        q.directories = k.directories;
        q.mode = k.mode;
        q.passPhrase = k.passPhrase;
        q.schedule = k.schedule;
        q.password = k.password;
        r = easySet(d.c(), q);
        EXPECT_NE(r.code, 200);
        EXPECT_NE(errorOf(r).find(k.error), std::string::npos) << r.body;
        // Nothing of a refused set is written: the account stays the last
        // good set's, its shared secret with it.
        EXPECT_EQ(item(get(d.c(), "/config/services"), "serverName"), base.server);
        EXPECT_TRUE(held(item(get(d.c(), "/config/services"), "sharedSecret")));
        // The backup settings stay as the last good set left them.
        EXPECT_EQ(DataSet::toXML(get(d.c(), "/config/backup/backupPolicy")), storedPolicy);
        // The mode lies outside the policy compared above, so it is checked on its own. The
        // passphrase case asks for another mode than the stored "None" and would show a
        // half-written set.
        EXPECT_EQ(item(get(d.c(), "/config/backup"), "encryptionMode"), "None");
        r = easy(d.c(), "easyServicesGet");
        ASSERT_EQ(r.code, 200) << r.body;
        EXPECT_EQ(directoriesOf(DataSet::fromXML(r.body)), std::vector<std::string>{"/docs/work/"});
    }
    d.stop();
}

TEST(ZylordServicesConfTest, DaemonWhoseServicesCommandsCantRegisterRunsWithoutThem) {
    ZYLOR_IN_NET_NAMESPACE();
    std::string schema = portalprogram::slurp(buildpaths::source("/data/etc/schema.xml"));
    // The first command registers, the second is not in the schema: the
    // module does not come up and leaves no command behind.
    const std::string method = "<method id=\"easyServicesGet\"/>";
    // Must hold before the erase: with npos as its position, erase() would throw and end the test
    // with a less helpful message.
    ASSERT_NE(schema.find(method), std::string::npos);
    schema.erase(schema.find(method), method.size());
    EasyDaemon d(schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Logged at start-up.
    EXPECT_NE(d.daemon->output().find("easyServicesGet"), std::string::npos) << d.daemon->output();
    // This command's own method is still in the schema, yet it is refused for want of a listener,
    // which shows that the first registration was taken back when the second failed.
    Response r = easySet(d.c(), SetRequest());
    EXPECT_NE(r.code, 200);
    EXPECT_NE(errorOf(r).find("No command listener"), std::string::npos) << r.body;
    EXPECT_FALSE(held(item(get(d.c(), "/config/services"), "user")));
    // The modules created before it serve as ever.
    EXPECT_EQ(d.c().call(1, "/config/backup", backupSettingsXML()).code, 200);
    // The backup module answers with a real state. It is "Disconnected" because no account was
    // ever stored.
    EXPECT_EQ(item(get(d.c(), "/proc/backup/status"), "id"), "Disconnected");
    d.stop();
}

// Runs one daemon throughout while the storage folder changes beneath it, so a folder list
// remembered from start-up would give wrong answers here.
TEST(ZylordServicesConfTest, SetChecksTheFoldersAsTheyAreNow) {
    ZYLOR_IN_NET_NAMESPACE();
    EasyDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    // The first set of a fresh daemon: no backup settings were ever applied.
    SetRequest q;
    q.directories = {"nosuch"};
    Response r = easySet(d.c(), q);
    EXPECT_NE(r.code, 200);
    EXPECT_EQ(errorOf(r), "Folder nosuch doesn't exist") << r.body;
    // A refused first set must not leave empty backup settings behind: the object is still null,
    // as on a device never set up.
    EXPECT_EQ(get(d.c(), "/config/backup"), DataSet::NullDataSet);

    q.directories = {"media"};
    // This set makes "media" a selected share, which the step after its removal depends on.
    r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body;
    // A share made and one removed since the last change of the settings.
    // (The backup module keeps its cache in the share.) The one removed was
    // selected: it may be away, as an unplugged disk is, and stays
    // selected; one never selected is refused.
    ASSERT_EQ(std::system(("rm -rf " + d.dirs.root() + "/storage/media").c_str()), 0);
    ASSERT_EQ(mkdir((d.dirs.root() + "/storage/photos").c_str(), 0755), 0);
    q.directories = {"media"};
    r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(directoriesOf(DataSet::fromXML(r.body)), std::vector<std::string>{"/media/"});
    q.directories = {"media", "nosuch"};
    r = easySet(d.c(), q);
    // The message names "nosuch" and not "media", though neither is on the disk: having been
    // selected before is what separates them.
    EXPECT_EQ(errorOf(r), "Folder nosuch doesn't exist") << r.body;
    q.directories = {"photos"};
    // The share was made after the daemon started and is accepted without a restart. The set also
    // replaces the selection, so "media" is no longer in it.
    r = easySet(d.c(), q);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(directoriesOf(DataSet::fromXML(r.body)), std::vector<std::string>{"/photos/"});
    // A file is no folder.
    q.directories = {"docs/work/notes.txt"};
    r = easySet(d.c(), q);
    EXPECT_NE(errorOf(r).find("/storage/docs/work/notes.txt doesn't exist"), std::string::npos) << r.body;
    // The refused set leaves the last good selection in force.
    EXPECT_EQ(directoriesOf(DataSet::fromXML(easy(d.c(), "easyServicesGet").body)),
              std::vector<std::string>{"/photos/"});
    d.stop();
}
