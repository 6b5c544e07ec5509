// The whole daemon's answers that say something worked, each where a user
// meets it: a command that did nothing, or did less than it says, answers
// with an error that says why.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::get;
using backupdaemon::item;
using runchecks::expectCleanExit;
using runchecks::newestSnapshot;
using runchecks::sync;
using wholecli::CliBackupDaemon;

namespace {

// The first line of what the command line answered to line (its echo left out).
std::string firstLine(const std::string& said) {
    size_t from = said.find("\r\n");
    if (from == std::string::npos) return said;
    from += 2;
    return said.substr(from, said.find("\r\n", from) - from);
}

}  // namespace

TEST(ZylordSweepTest, CloudFileOfAFolderOrALinkFailsAndLeavesTheFileOfThatName) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub").c_str(), 0755), 0);
    d.writeFile("docs/sub/deep.txt", "deep\n");
    d.writeFile("docs/plain.txt", "plain\n");
    ASSERT_EQ(symlink("plain.txt", (d.storage() + "/docs/link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    ASSERT_EQ(end.message, "Completed successfully");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    TempDir into("into");
    struct Case {
        const char* path;
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"docs", "sub", "docs/sub is a folder, not a file"},
        {"docs", "link", "docs/link is a symbolic link, not a file"},
    };
    for (const Case& c : cases) {
        // A file of that name that the user keeps there.
        into.write(c.name, "kept\n");
        std::string said = t->run(std::string("cloud file ") + snapshot + " " + c.path + " " + c.name + " " +
                                  into.path());
        EXPECT_EQ(said.find("stored in"), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_EQ(readFile(into.file(c.name)), "kept\n") << c.name;
    }
    // A file still comes, whole.
    std::string said = t->run("cloud file " + snapshot + " docs plain.txt " + into.path());
    EXPECT_EQ(firstLine(said), "File plain.txt stored in " + into.path()) << said;
    EXPECT_EQ(readFile(into.file("plain.txt")), "plain\n");
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordSweepTest, StartOfAPausedOrUnconfiguredBackupFailsSayingWhy) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(d.start());
    // No backup settings yet: nothing to start, stop, pause or resume.
    for (const char* name : {"start", "cancel", "pause", "resume"}) {
        wirebytes::Response r = sync(d, name);
        EXPECT_NE(r.code, 200) << name << ": " << r.body;
        EXPECT_NE(r.body.find("No backup is configured"), std::string::npos) << name << ": " << r.body;
    }
    {
        std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
        ASSERT_TRUE(t->ready());
        EXPECT_EQ(firstLine(t->run("cloud backup start")), "No backup is configured");
    }
    ASSERT_EQ(d.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(sync(d, "pause").code, 200);
    int before = d.ends();
    wirebytes::Response r = sync(d, "start");
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("The backup is paused"), std::string::npos) << r.body;
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    EXPECT_EQ(firstLine(t->run("cloud backup start")), "The backup is paused: resume it to start one");
    // Resumed, the same start runs.
    ASSERT_EQ(sync(d, "resume").code, 200);
    ASSERT_EQ(d.ends(), before);
    runchecks::RunEnd end = runchecks::backup(d);
    EXPECT_TRUE(end.ended) << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordSweepTest, SnapshotToolThatFailsAndAConnectWithoutAccountSayTheyDidNothing) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    // Words that name nothing are refused, not answered as done.
    EXPECT_EQ(firstLine(t->run("portal fetch /x")), "Usage: portal get|exec url [cmdname params]");
    EXPECT_EQ(firstLine(t->run("cloud backup strat")),
              "Usage: cloud backup <init/start/cancel/pause/resume> <shared secret(only in init)>");

    // No portal account: nothing to reconnect.
    const std::string noAccount = "No portal account is configured: nothing to connect to";
    EXPECT_EQ(firstLine(t->run("services connect")), noAccount);
    wirebytes::Response r = d.c().call(3, "/status/services", command("reconnect", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(noAccount), std::string::npos) << r.body;

    std::string why;
    if (d.standInsMounted(why)) {
        // The tool refuses the level: the line says so after its first.
        d.standIns.write("snapshot", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/snapshot.log\"\nexit 3\n");
        std::string said = t->run("snap level 9");
        EXPECT_NE(said.find("Setting snapshot debug level to \"9\"\r\nThe snapshot tool /usr/sbin/snapshot failed "
                            "with status 3: level not set\r\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(readFile(d.standIns.file("snapshot.log")), "debug 9\n");
    } else {
        printf("snap level not run: no private mounts: %s\n", why.c_str());
    }
    t.reset();
    expectCleanExit(d);
}

// The configuration store on a volume of its own that fills: a change
// that can't be stored is in force until the next start, and says so.
TEST(ZylordSweepTest, ASettingTheStoreCantTakeSaysItIsNotStored) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    std::string why;
    if (!mountns::mountTmpfsPrivately(d.dirs.dbDir(), 1 << 20, why)) GTEST_SKIP() << why;
    // Gone before the folders it is mounted on.
    struct Unmount {
        std::string folder;
        ~Unmount() { mountns::unmount(folder); }
    } unmount{d.dirs.dbDir()};
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const std::string interval = "/config/backup/retryInterval";
    ASSERT_EQ(item(get(d.c(), interval), ""), "1");
    // The volume fills to its last byte, as a disk does.
    runchecks::shell("dd if=/dev/zero of='" + d.dirs.dbDir() + "/filler' bs=4k 2>/dev/null; sync");
    const std::string notStored = "Not stored: the change is in force until the daemon starts again";

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    std::string said = t->run("set " + interval + " 77");
    EXPECT_EQ(said.find("(Success)"), std::string::npos) << said;
    EXPECT_NE(said.find(notStored), std::string::npos) << said;
    wirebytes::Response r = d.c().call(1, interval, DataSet::toXML(DataSet(78)));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    // In force meanwhile.
    EXPECT_EQ(item(get(d.c(), interval), ""), "78");
    // A pause too, and the one-step removal of the settings.
    r = sync(d, "pause");
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    EXPECT_EQ(item(get(d.c(), "/proc/backup/backupStatus"), "isDisabled"), "true");
    r = d.c().call(3, "/config", command("easyServicesUnset", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(notStored), std::string::npos) << r.body;
    t.reset();
    ASSERT_EQ(d.stop(), 0);

    // Room again: the next change stores them all.
    unlink((d.dirs.dbDir() + "/filler").c_str());
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(item(get(d.c(), interval), ""), "1");
    ASSERT_EQ(d.c().call(1, interval, DataSet::toXML(DataSet(79))).code, 200);
    ASSERT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(item(get(d.c(), interval), ""), "79");
    expectCleanExit(d);
}

TEST(ZylordSweepTest, AFailedBackupsTaskSaysWhyNotCompleted) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // The test's own backup only: no retry comes between.
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    // The portal refuses the snapshot.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "error=1500");
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    ASSERT_NE(end.rc, "OK") << end.message;
    ASSERT_NE(end.message, "Completed successfully");
    for (const std::string& path : {std::string("/proc/bgtasks"), std::string("/proc/schedtasks")}) {
        DataSet tasks = get(d.c(), path);
        DataSet found;
        for (int i = 0; tasks != DataSet::NullDataSet && i < tasks.length(); ++i)
            if (item(tasks.get(i), "name") == "Backup") found = tasks.get(i);
        EXPECT_EQ(item(found, "status"), "Failed") << path;
        EXPECT_EQ(item(found, "description"), end.message) << path;
    }
    // A backup that completes still says so.
    end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    EXPECT_EQ(item(d.task("Backup"), "description"), "Completed");
    expectCleanExit(d);
}
