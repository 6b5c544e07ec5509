// zylorctl setup against the whole daemon and the test portal program: it
// waits for the attach its settings start (the login, then the backup
// folder) and exits by how that ended, never by an earlier attach's end; a
// setup that names no mode keeps the folder's encryption.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunFolder.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testportal/ScriptedAnswers.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using backupdaemon::answer;
using backupdaemon::att;
using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::linesStarting;

namespace {

const char kPassphrase[] = "open-sesame";

std::string setup(const std::string& password, const std::string& passphrase, const std::string& more = "") {
    return "setup --server 127.0.0.1 --user alice --password " + password +
           " --dir docs --mode Passphrase --passphrase " + passphrase + more;
}

// A new login whose folder attach the portal fails, as the status then
// shows it.
bool failedAttachBefore(CliBackupDaemon& d) {
    const char* failure = "Internal server error";
    if (!testportal::scriptAnswer(d.state.path(), "attachFolder", 200, answer(att("rc", "2")))) return false;
    if (d.c().call(3, "/status/services", backupdaemon::command("reconnect", {})).code != 200) return false;
    return waitUntil([&] { return d.status() == failure; }, std::chrono::seconds(60));
}

// The portal again, its account with kPassphrase: the account's pass phrase
// lets the portal check the folder keys made with it; the state folder
// keeps the identity the daemon trusts.
void withPassPhraseAccount(CliBackupDaemon& d) {
    d.portal.reset();
    d.portal.reset(new portalprogram::Program(
        d.state.path(), {"--port", "995", "--name", "127.0.0.1", "--account",
                         std::string("alice:wonderland:") + kPassphrase}));
    ASSERT_EQ(d.portal->port(), 995);
}

}  // namespace

// setup, and ready after it, exit by the end of the attach: 0 attached, 1
// failed with the reason, 4 not ended within --timeout.
TEST(ZylordCtlSetupTest, SetupAndReadyExitByTheEndOfTheAttach) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(withPassPhraseAccount(d));
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string state = d.state.path();

    struct Step {
        const char* what;
        std::function<bool()> before;  // what the portal does next
        std::string args;
        int code;
        const char* says;
    } steps[] = {
        {"a folder the portal can't make",
         [&] { return testportal::scriptAnswer(state, "createBackupFolder", 200, answer(att("rc", "3"))); },
         setup("wonderland", kPassphrase), 1, "zylorctl: the backup folder is not attached: "
                                               "Create folder failed: Folder already exists"},
        {"the same settings again", nullptr, setup("wonderland", kPassphrase), 0,
         "portal: Connected, backup folder: OK\n"},
        {"ready once attached", nullptr, "ready", 0, "portal: Connected, backup folder: OK\n"},
        // Settings that change nothing start no attach: the failure shown
        // is the one before, and setup tries again.
        {"an earlier attach's failure in the status", [&] { return failedAttachBefore(d); },
         setup("wonderland", kPassphrase), 0, "portal: Connected, backup folder: OK\n"},
        {"a wrong pass phrase", nullptr, setup("wonderland", "a-different-passphrase"), 1,
         "zylorctl: the backup folder is not attached: The encryption passphrase is incorrect"},
        {"a refused account", nullptr, setup("not-wonderland", kPassphrase), 1,
         "zylorctl: the device is not logged in to the portal: attach failed: Invalid user name or password"},
        {"ready after the refusal", nullptr, "ready", 1,
         "zylorctl: the device is not logged in to the portal: attach failed: Invalid user name or password"},
        {"the right settings after the refusal", nullptr, setup("wonderland", kPassphrase), 0,
         "portal: Connected, backup folder: OK\n"},
        {"an attach the portal holds", [&] { return testportal::scriptHold(state, "attachFolder"); },
         setup("wonderland", "a-different-passphrase", " --timeout 2"), 4,
         "zylorctl: the attach has not ended after 2 s (portal: Connected, backup folder: Attaching)"},
        {"ready while the portal holds it", nullptr, "ready --timeout 1", 4,
         "zylorctl: the attach has not ended after 1 s (portal: Connected, backup folder: Attaching)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before) {
            ASSERT_TRUE(step.before());
        }
        CtlRun r = ctl(d, step.args);
        EXPECT_EQ(r.code, step.code) << r.output;
        EXPECT_NE(r.output.find(step.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(d.stop(), 0);
}

// The first setup, and one that changes the account, while the link is
// still on its way (the portal held stopped): the backup folder is being
// attached, not failed.
TEST(ZylordCtlSetupTest, AnAttachOnItsWaySaysSoBeforeTheLinkIsUp) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    for (const char* password : {"wonderland", "not-wonderland"}) {
        SCOPED_TRACE(password);
        ASSERT_EQ(kill(d.portal->pid(), SIGSTOP), 0);
        ASSERT_TRUE(waitUntil([&] { return runfolder::stateOf(d.portal->pid()) == 'T'; }, std::chrono::seconds(30)));
        CtlRun held = ctl(d, std::string("setup --server 127.0.0.1 --user alice --password ") + password +
                                 " --dir docs --timeout 2");
        kill(d.portal->pid(), SIGCONT);
        EXPECT_EQ(held.code, 4) << held.output;
        EXPECT_TRUE(has(held.output, "backup folder: Attaching)")) << held.output;
        EXPECT_FALSE(has(held.output, "backup folder: Connection to the ZYLOR Portal has failed")) << held.output;
    }
    EXPECT_EQ(d.stop(), 0);
}

// A mistyped password, then the right one; a mistyped server, then the
// right one. The first of each is refused, and status names the refusal;
// the device keeps the shared secret, the device name and the encrypted
// folder its account was given, so the correction logs in with them (no
// attach of a new device), the first backup's snapshot stays listed, and a
// restore without an id brings that backup back.
TEST(ZylordCtlSetupTest, AMistypedAccountAndItsCorrectionKeepTheDeviceItsFolderAndItsSnapshots) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(withPassPhraseAccount(d));
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("docs/b.bin", wholecli::randomBytes(300000, 83));
    d.writeFile("media/c.txt", "c text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    auto account = [](const std::string& server, const std::string& password) {
        return "setup --server " + server + " --user alice --password " + password +
               " --dir docs --dir media --every-hours 24";
    };
    const std::string right = account("127.0.0.1", "wonderland");
    CtlRun first = ctl(d, right + " --mode Passphrase --passphrase " + kPassphrase);
    ASSERT_EQ(first.code, 0) << first.output;
    CtlRun backup = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backup.code, 0) << backup.output;
    const std::string copy = d.dirs.root() + "/first";
    ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    runchecks::copyShares(d, copy);
    const std::string snapshot = d.newestSnapshot();
    ASSERT_FALSE(snapshot.empty());

    struct Typo {
        const char* what;
        std::string setup;
        const char* says;    // setup's reason
        const char* status;  // what status says of the link
        const char* folder;  // and of the backup folder
    } typos[] = {
        {"a mistyped password", account("127.0.0.1", "wonderlnad"), "attach failed: Invalid user name or password",
         "portal: Disconnected (attach failed: Invalid user name or password; it tries again at ",
         "backup folder: The ZYLOR Portal refused the device: attach failed: Invalid user name or password\n"},
        {"a mistyped server", account("127.0.0.2", "wonderland"), "Connection refused",
         "portal: Disconnected (Connection refused", "backup folder: Connection to the ZYLOR Portal has failed: "
                                                     "Connection refused\n"},
    };
    for (const Typo& typo : typos) {
        SCOPED_TRACE(typo.what);
        CtlRun refused = ctl(d, typo.setup);
        EXPECT_EQ(refused.code, 1) << refused.output;
        EXPECT_TRUE(has(refused.output, std::string("zylorctl: the device is not logged in to the portal: ") +
                                            typo.says))
            << refused.output;
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, typo.status)) << status.output;
        EXPECT_TRUE(has(status.output, typo.folder)) << status.output;

        CtlRun corrected = ctl(d, right);
        EXPECT_EQ(corrected.code, 0) << corrected.output;
        EXPECT_TRUE(has(corrected.output, "portal: Connected, backup folder: OK\n")) << corrected.output;
        status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "last backup: Completed successfully at ")) << status.output;
        EXPECT_FALSE(has(status.output, "Backup history details were not received")) << status.output;
        CtlRun listed = ctl(d, "snapshots");
        EXPECT_EQ(listed.code, 0) << listed.output;
        EXPECT_NE(zylorctl::snapshotLine(listed.output, snapshot), "") << listed.output;
    }
    // The portal made one device, and one folder for it; the refused
    // attach was the only other.
    const std::string transcript = runchecks::transcript(d);
    EXPECT_EQ(zylorctl::linesStarting(transcript, "command attachDevice "), 2) << transcript;
    EXPECT_EQ(zylorctl::linesStarting(transcript, "command createBackupFolder "), 1) << transcript;

    runchecks::emptyShares(d);
    CtlRun restored = ctl(d, "restore --timeout 120");
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(runchecks::sharesEqual(d, copy));
    runchecks::expectCleanExit(d);
}

// A link that fails while the daemon tries again at once (no pause set
// between tries) has not ended the attach: setup waits on, through the
// failed tries, until the portal answers.
TEST(ZylordCtlSetupTest, WaitsThroughTheTriesThatFollowAFailureAtOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.portal.reset();  // nothing listens yet
    ASSERT_NO_FATAL_FAILURE(d.start());
    DataSet settings = backupdaemon::servicesSettings(d.c());
    settings.set("transientErrorReconnectInterval", DataSet(0));
    ASSERT_EQ(d.c().call(1, "/config/services", DataSet::toXML(settings)).code, 200);

    zylorctl::Ctl setup("setup --server 127.0.0.1 --user alice --password wonderland --dir docs");
    ASSERT_TRUE(waitUntil([&] { return setup.output().find("portal: Disconnected") != std::string::npos; },
                          std::chrono::seconds(120)))
        << setup.output();
    d.portal.reset(new portalprogram::Program(d.state.path(), backupdaemon::portalArgs({})));
    ASSERT_EQ(d.portal->port(), 995);
    CtlRun r = zylorctl::finished(d, setup);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("portal: Connected, backup folder: OK\n"), std::string::npos) << r.output;
    EXPECT_EQ(d.stop(), 0);
}

// A portal taken as not answering hides the folder's state until it is
// heard again: the attach a setup starts then has not ended, and setup
// waits for it to its bound instead of taking that state for its end.
TEST(ZylordCtlSetupTest, AnAttachBehindAPortalTakenAsNotAnsweringHasNotEnded) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d({}, {{"ZYLOR_RUN_REPLY_WAIT", "1"}});
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    // The portal held stopped: a run gets no answer, and neither does the
    // daemon's own question whether it answers again, which an answer to
    // anything would.
    ASSERT_EQ(kill(d.portal->pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return runfolder::stateOf(d.portal->pid()) == 'T'; }, std::chrono::seconds(30)));
    ASSERT_TRUE(runchecks::backup(d).ended) << d.daemon->output();
    const std::string notAnswering = "The ZYLOR Portal is not answering: ";
    ASSERT_EQ(d.status().compare(0, notAnswering.size(), notAnswering), 0) << d.status();

    // The new selection's attach gets no answer either.
    CtlRun r = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --dir media --timeout 2");
    kill(d.portal->pid(), SIGCONT);
    EXPECT_EQ(r.code, 4) << r.output;
    EXPECT_NE(r.output.find("zylorctl: the attach has not ended after 2 s (portal: Connected, backup folder: " +
                            notAnswering),
              std::string::npos)
        << r.output;
    EXPECT_EQ(d.stop(), 0);
}

// On a folder encrypted with a pass phrase, a setup that adds a share and
// names no mode keeps the mode and the pass phrase: the folder stays
// attached and the next backup completes.
TEST(ZylordCtlSetupTest, SetupWithoutAModeKeepsTheFoldersEncryption) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(withPassPhraseAccount(d));
    d.writeFile("docs/a.txt", "a text");
    d.writeFile("media/b.txt", "b text");
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string base = "setup --server 127.0.0.1 --user alice --password wonderland --dir docs";
    CtlRun first = ctl(d, base + " --mode Passphrase --passphrase " + kPassphrase);
    ASSERT_EQ(first.code, 0) << first.output;

    CtlRun added = ctl(d, base + " --dir media");
    EXPECT_EQ(added.code, 0) << added.output;
    EXPECT_TRUE(has(added.output, "backing up /docs/, /media/ every 24 hours; encryption Passphrase\n"))
        << added.output;
    EXPECT_EQ(backupdaemon::item(backupdaemon::get(d.c(), "/config/backup"), "encryptionMode"), "Passphrase");
    ASSERT_TRUE(d.awaitOK()) << d.status();
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    EXPECT_EQ(d.backup().rc, "OK") << d.daemon->output();
    runchecks::expectCleanExit(d);
}

// A share whose name begins with '-' is taken as the user types it: set up
// with --dir -dash, restored with 'restore -dash'; each command's help says
// how to give a name that is one of its options.
TEST(ZylordCtlSetupTest, NamesThatBeginWithADashAreTakenAsTyped) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/-dash").c_str(), 0755), 0);
    d.writeFile("-dash/f.txt", "in dash");
    d.writeFile("docs/g.txt", "in docs");
    ASSERT_NO_FATAL_FAILURE(d.start());
    CtlRun set = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir -dash --dir docs");
    ASSERT_EQ(set.code, 0) << set.output;
    CtlRun backup = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backup.code, 0) << backup.output;

    for (const char* line : {"restore -dash", "restore --timeout 120 -dash docs", "restore -- -dash"}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(unlink((d.storage() + "/-dash/f.txt").c_str()), 0);
        CtlRun r = ctl(d, line);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
        EXPECT_EQ(portalprogram::slurp(d.storage() + "/-dash/f.txt"), "in dash");
    }
    for (const char* command : {"setup", "restore"}) {
        CtlRun help = ctl(d, std::string(command) + " --help");
        EXPECT_EQ(help.code, 0) << help.output;
        EXPECT_TRUE(has(help.output, "give an\noption's value with '=' ('--dir=-h') and a name after '--' ('restore -- -h')"))
            << help.output;
    }
    EXPECT_EQ(d.stop(), 0);
}

// A value that is not UTF-8 is refused by its option, before any request:
// a folder name or a user shown as typed, a password or pass phrase only
// named; the password given never appears.
TEST(ZylordCtlSetupTest, ValueNotUtf8IsRefusedByItsOptionWithoutThePassword) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string account = DataSet::toXML(backupdaemon::get(d.c(), "/config/services"));
    const std::string bad = "\"$(printf 'bad\\377')\"";
    const struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"--user alice --password wonderland --dir " + bad, "zylorctl: --dir bad\\xff is not UTF-8 text"},
        {"--user " + bad + " --password wonderland --dir docs", "zylorctl: --user bad\\xff is not UTF-8 text"},
        {"--user alice --password wonderland" + bad + " --dir docs",
         "zylorctl: the value of --password is not UTF-8 text"},
        {"--user alice --password wonderland --dir docs --mode Passphrase --passphrase " + bad,
         "zylorctl: the value of --passphrase is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl(d, "setup --server 127.0.0.1 " + c.args);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_EQ(linesStarting(r.output, c.says), 1) << r.output;
        EXPECT_EQ(r.output.find("wonderland"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("<"), std::string::npos) << r.output;
    }
    EXPECT_EQ(DataSet::toXML(backupdaemon::get(d.c(), "/config/services")), account);
    EXPECT_EQ(d.stop(), 0);
}
