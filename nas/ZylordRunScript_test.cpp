// scripts/run.sh as a newcomer runs it, on a clean run folder with the
// built daemon and test portal program: the first backup completes, the
// restore commands it prints bring a deleted folder back byte-identical, an
// interrupt ends it cleanly, and a second start on the same folder keeps the
// device, its backup folder and the snapshot. Left running with its output
// redirected, its logs stay under their bound.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/RunFolder.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/ShellCommand.h"
#include "testsupport/TempDir.h"

namespace {

using runfolder::holderNamed;
using runfolder::lockHolders;
using runfolder::stateOf;

// Bounds that only catch a hang: run.sh waits while the daemon and the
// portal work, however slow the machine; a first run takes 10 to 90 s
// here under the whole test stage's load.
const auto kFirstRun = std::chrono::seconds(300);
const auto kStop = std::chrono::seconds(120);

using Env = std::vector<std::pair<std::string, std::string>>;

// What every run here is given: its run folder and the binaries built, so
// that it builds nothing; more beside them, or in their place.
Env runEnv(const std::string& runDir, const Env& more = {}) {
    Env env = {{"ZYLOR_RUN_DIR", runDir},
               {"ZYLOR_RUN_ZYLORD", buildpaths::zylord()},
               {"ZYLOR_RUN_TESTPORTAL", buildpaths::testPortalPeer()}};
    for (const auto& v : more) {
        auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == v.first; });
        if (same != env.end()) same->second = v.second;
        else env.push_back(v);
    }
    return env;
}

class RunScript : public PtyProcess {
public:
    explicit RunScript(const std::string& runDir, const Env& more = {}, bool (*inChild)() = nullptr)
        : PtyProcess({"/bin/bash", buildpaths::source("/scripts/run.sh")}, runEnv(runDir, more), inChild) {}
    // Its output into a pipe, not a terminal, as a service's or a
    // redirected run's; each log kept under logBytes.
    RunScript(const std::string& runDir, const std::string& logBytes, bool (*inChild)() = nullptr)
        : PtyProcess({"/bin/bash", "-c", "bash \"$0\" 2>&1 | cat", buildpaths::source("/scripts/run.sh")},
                     runEnv(runDir, {{"ZYLOR_RUN_LOG_BYTES", logBytes}}), inChild) {}
    RunScript(const std::string& runDir, bool (*inChild)()) : RunScript(runDir, Env(), inChild) {}

    // The text between the line that holds title and the next line that
    // does not begin with four blanks, as commands, one a line.
    std::vector<std::string> commandsAfter(const std::string& title) const {
        std::vector<std::string> out;
        std::string text = plain();
        size_t at = text.find(title);
        if (at == std::string::npos) return out;
        at = text.find('\n', at);
        while (at != std::string::npos && text.compare(at + 1, 4, "    ") == 0) {
            size_t end = text.find('\n', at + 1);
            out.push_back(text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
            at = end;
        }
        return out;
    }
    std::string plain() const {
        std::string text = output();
        std::string out;
        for (char c : text)
            if (c != '\r') out += c;
        return out;
    }
    // Ctrl-C at its terminal; the exit status.
    int interrupt() {
        type("\x03");
        readToEnd(kStop);
        return reap();
    }
};

using shellcommand::Result;
Result shell(const std::string& command) { return shellcommand::run(command); }

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string listingCommand(const RunScript& run) {
    for (const std::string& c : run.commandsAfter("Watch the state"))
        if (c.find("cloud listsnapshots") != std::string::npos) return c;
    return "";
}

// Ended: no such process, or one whose parent has not reaped it yet.
bool gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    return stateOf(pid) == 'Z';
}

// The daemon and the test portal a run.sh on runDir started, once it has
// printed its commands.
struct Started {
    pid_t daemon = 0;
    pid_t portal = 0;
};
void awaitCommands(RunScript& run, const std::string& runDir, Started& started) {
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
    const auto holders = lockHolders(runDir);
    started.daemon = holderNamed(holders, "zylord");
    started.portal = holderNamed(holders, "zylor-testporta");
    ASSERT_NE(started.daemon, 0) << run.plain();
    ASSERT_NE(started.portal, 0) << run.plain();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Drives the recipes `restore-a-folder`, `restore-by-time` and `start-afresh`
// of docs/restore.md and docs/run.md.
TEST(ZylordRunScriptTest, FirstRunBacksUpThePrintedCommandsRestoreAndASecondStartKeepsIt) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    std::string snapshotLine;
    {
        RunScript run(runDir);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
        const std::string out = run.plain();
        EXPECT_NE(out.find("== First backup"), std::string::npos) << out;
        EXPECT_NE(out.find("%  files "), std::string::npos) << out;
        EXPECT_NE(out.find("Backup: 100%"), std::string::npos) << out;
        EXPECT_NE(out.find("Backup completed: 9 files"), std::string::npos) << out;
        size_t at = out.find("\nsnapshot ");
        ASSERT_NE(at, std::string::npos) << out;
        snapshotLine = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        const std::string snapshotId = snapshotLine.substr(9, snapshotLine.find(' ', 9) - 9);

        // The listing through the command line names the snapshot.
        std::string list = listingCommand(run);
        ASSERT_FALSE(list.empty()) << out;
        Result listed = shell(list);
        EXPECT_TRUE(exitedZero(listed.status)) << listed.output;
        EXPECT_NE(listed.output.find(snapshotId), std::string::npos) << listed.output;

        // The restore, exactly as printed: copy, lose a folder, restore, compare.
        std::vector<std::string> restore = run.commandsAfter("Restore a folder");
        ASSERT_EQ(restore.size(), 4u) << out;
        EXPECT_NE(restore[1].find("rm -rf"), std::string::npos);
        for (const std::string& c : restore) {
            Result r = shell(c);
            ASSERT_TRUE(exitedZero(r.status)) << c << "\n" << r.output << run.plain();
            if (c.find("diff -r") != std::string::npos) {
                EXPECT_NE(r.output.find("restored: identical"), std::string::npos) << r.output;
            }
        }
        // The restored files have their modes and times back too.
        for (const char* name : {"docs/notes.txt", "docs/empty.txt", "docs/report 2026 – Zürich.txt",
                                 "docs/drafts/2026/december/idea.md"}) {
            struct stat before, after;
            ASSERT_EQ(stat((runDir + "/compare/" + name).c_str(), &before), 0) << name;
            ASSERT_EQ(stat((runDir + "/storage/sample/" + name).c_str(), &after), 0) << name;
            EXPECT_EQ(after.st_mode, before.st_mode) << name;
            EXPECT_EQ(after.st_mtime, before.st_mtime) << name;
            EXPECT_EQ(after.st_size, before.st_size) << name;
        }
        struct stat st;
        EXPECT_EQ(lstat((runDir + "/storage/sample/latest-notes").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));

        // From the start on an empty folder through the first backup and
        // the restore the daemon says nothing is wrong: nothing was. A
        // first start has nothing stored, which is no reset either.
        ASSERT_TRUE(run.expect("syncMode:Restore", kStop)) << run.plain();
        const std::string after = run.plain();
        EXPECT_EQ(after.find("Error:"), std::string::npos) << after;
        EXPECT_EQ(after.find("(40002)"), std::string::npos) << after;
        EXPECT_NE(after.find("No stored configuration"), std::string::npos) << after;

        // Two folders of the share in one command come back, from the
        // snapshot named by the time the listing shows; a folder the
        // snapshot lacks fails the restore.
        const std::string ctl = restore[2].substr(0, restore[2].find(" restore "));
        const std::string share = runDir + "/storage/sample";
        const std::string shown = snapshotLine.substr(snapshotLine.rfind(' ') + 1);
        Result both = shell("rm -rf '" + share + "/docs' '" + share + "/photos' && " + ctl +
                            " restore --snapshot '" + shown + "' sample/docs sample/photos");
        EXPECT_TRUE(exitedZero(both.status)) << both.output;
        EXPECT_NE(both.output.find("Restore completed"), std::string::npos) << both.output;
        Result same = shell("diff -r -x .zylor '" + runDir + "/compare' '" + share + "'");
        EXPECT_TRUE(exitedZero(same.status)) << same.output;
        Result lacking = shell(ctl + " restore sample/no-such-folder");
        EXPECT_FALSE(exitedZero(lacking.status)) << lacking.output;
        EXPECT_NE(lacking.output.find("Restore failed"), std::string::npos) << lacking.output;

        int status = run.interrupt();
        EXPECT_TRUE(exitedZero(status)) << status << "\n" << run.plain();
        EXPECT_NE(run.plain().find("Exiting"), std::string::npos);
    }

    // A second start: nothing made again, the snapshot still there.
    {
        RunScript run(runDir);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
        const std::string out = run.plain();
        EXPECT_NE(out.find("Portal account already set"), std::string::npos) << out;
        EXPECT_EQ(out.find("== First backup"), std::string::npos) << out;
        EXPECT_NE(out.find(snapshotLine), std::string::npos) << out;
        // The portal's history of the device, with the folder attach.
        EXPECT_NE(out.find("last backup: Completed successfully at "), std::string::npos) << out;
        EXPECT_EQ(out.find("Backup history details were not received from portal"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
        EXPECT_EQ(out.find("No stored configuration"), std::string::npos) << out;
        Result listed = shell(listingCommand(run));
        EXPECT_NE(listed.output.find(snapshotLine.substr(9, snapshotLine.find(' ', 9) - 9)),
                  std::string::npos)
            << listed.output;
        kill(run.pid(), SIGTERM);
        run.readToEnd(kStop);
        EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    }
    // One device attached, one folder made, over both runs.
    std::string transcript = portalprogram::slurp(runDir + "/portal/transcript.log");
    EXPECT_EQ(count(transcript, "command attachDevice"), 1u) << transcript;
    EXPECT_EQ(count(transcript, "command createBackupFolder"), 1u) << transcript;
}

// --help prints what the script does and how to run it, and starts
// nothing; a second run on a folder in use says so and by which run, at
// once (before it checks packages or builds), and leaves the first one's
// files alone. Drives the recipe `run-help` of docs/run.md.
TEST(ZylordRunScriptTest, HelpStartsNothingAndASecondRunOnAFolderInUseLeavesItAlone) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const std::string env = "ZYLOR_RUN_DIR='" + runDir + "' ZYLOR_RUN_ZYLORD='" + buildpaths::zylord() +
                            "' ZYLOR_RUN_TESTPORTAL='" + buildpaths::testPortalPeer() + "' ";
    const std::string script = "bash '" + buildpaths::source("/scripts/run.sh") + "'";
    Result help = shell(env + script + " --help");
    EXPECT_TRUE(exitedZero(help.status)) << help.output;
    EXPECT_NE(help.output.find("Installs what is missing, builds the daemon and runs it"), std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("Usage: bash scripts/run.sh"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("bash scripts/test.sh"), std::string::npos) << help.output;
    struct stat st;
    EXPECT_NE(stat(runDir.c_str(), &st), 0) << "the run folder was made";

    RunScript first(runDir);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(first, kFirstRun)) << first.plain() << runfolder::describe(runDir);
    const std::string port = portalprogram::slurp(runDir + "/portal/port");
    const std::string log = portalprogram::slurp(runDir + "/portal/output.log");
    ASSERT_FALSE(port.empty());
    Result second = shell(env + script);
    EXPECT_EQ(WIFEXITED(second.status) ? WEXITSTATUS(second.status) : -1, 1) << second.output;
    EXPECT_NE(second.output.find("run.sh: the run folder " + runDir + " is in use by another run.sh (process " +
                                 std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(portalprogram::slurp(runDir + "/portal/port"), port);
    EXPECT_GE(portalprogram::slurp(runDir + "/portal/output.log").size(), log.size());

    // One that would build first refuses as well, before any package check
    // or build: the tools those run are first on its PATH, and say so.
    const std::string tools = work.makeDir("tools");
    for (const char* tool : {"dpkg", "dpkg-query", "apt-get", "sudo", "cmake", "ninja"}) {
        work.write(std::string("tools/") + tool,
                   std::string("#!/bin/sh\necho ") + tool + " >> '" + tools + "/called'\nexit 1\n");
        ASSERT_EQ(chmod((tools + "/" + tool).c_str(), 0755), 0);
    }
    Result building = shell("ZYLOR_RUN_DIR='" + runDir + "' PATH='" + tools + ":" + getenv("PATH") + "' " + script);
    EXPECT_EQ(WIFEXITED(building.status) ? WEXITSTATUS(building.status) : -1, 1) << building.output;
    EXPECT_NE(building.output.find("run.sh: the run folder " + runDir + " is in use by another run.sh"),
              std::string::npos)
        << building.output;
    EXPECT_EQ(portalprogram::slurp(tools + "/called"), "") << building.output;
    // The first runs on.
    Result status = shell(first.commandsAfter("Watch the state").at(0));
    EXPECT_TRUE(exitedZero(status.status)) << status.output;
    EXPECT_TRUE(exitedZero(first.interrupt())) << first.plain();
}

// Left running with its output not on a terminal, run.sh keeps the daemon's
// output, the portal's and its transcript in logs under the bound, each
// with the one before it, and its own output does not grow with the
// daemon's traffic.
TEST(ZylordRunScriptTest, RedirectedItsLogsStayUnderTheirBound) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const size_t bound = 2048;
    RunScript run(runDir, std::to_string(bound));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
    const std::string out = run.plain();
    EXPECT_NE(out.find("the daemon's output goes to " + runDir + "/logs/zylord.log"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup completed: 9 files"), std::string::npos) << out;

    // Backups, each through the printed command, until every log has
    // started anew at least once (the first backup alone usually does).
    std::string backupCommand;
    for (const std::string& c : run.commandsAfter("Watch the state"))
        if (c.find("backup --start") != std::string::npos) backupCommand = c;
    ASSERT_FALSE(backupCommand.empty()) << out;
    const std::vector<std::string> rotated = {runDir + "/logs/zylord.log", runDir + "/portal/transcript.log"};
    auto allRotated = [&] {
        for (const std::string& log : rotated)
            if (access((log + ".1").c_str(), F_OK) != 0) return false;
        return true;
    };
    for (int i = 0; i < 8 && !allRotated(); ++i) {
        Result r = shell(backupCommand);
        ASSERT_TRUE(exitedZero(r.status)) << r.output;
    }
    EXPECT_TRUE(allRotated());
    EXPECT_EQ(run.plain(), out) << "run.sh printed more as the daemon worked";

    const std::string pidText = portalprogram::slurp(runDir + "/run.pid");
    ASSERT_FALSE(pidText.empty());
    kill(std::stoi(pidText), SIGTERM);
    ASSERT_TRUE(run.readToEnd(kStop)) << run.plain();
    EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    const std::string after = run.plain();
    EXPECT_EQ(after.find("Debug:"), std::string::npos) << after;
    EXPECT_EQ(after.find("Exiting"), std::string::npos) << after;

    for (const std::string& log : {runDir + "/logs/zylord.log", runDir + "/logs/zylord.log.1",
                                   runDir + "/portal/transcript.log", runDir + "/portal/transcript.log.1",
                                   runDir + "/portal/output.log"}) {
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
        EXPECT_LE(static_cast<size_t>(st.st_size), bound) << log;
    }
    // The newest lines are the ones kept, the daemon's last among them, and
    // every line whole.
    const std::string daemonLog = portalprogram::slurp(runDir + "/logs/zylord.log.1") +
                                  portalprogram::slurp(runDir + "/logs/zylord.log");
    EXPECT_NE(daemonLog.find("Exiting"), std::string::npos) << daemonLog;
    EXPECT_EQ(daemonLog.back(), '\n');
    const std::string transcript = portalprogram::slurp(runDir + "/portal/transcript.log");
    EXPECT_TRUE(transcript.empty() || transcript.back() == '\n');
    EXPECT_NE(portalprogram::slurp(runDir + "/portal/output.log").find("zylor-testportal listening"),
              std::string::npos);
}

// run.sh killed with SIGKILL (a supervisor's stop, an OOM kill) takes its
// daemon and test portal with it, and the next start on the folder runs.
// A daemon that could not take its end (held stopped) is ended by that
// next start, which names it; a refusal never names a process that is gone.
TEST(ZylordRunScriptTest, KilledWithSigkillItLeavesNothingAndTheNextStartRuns) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const std::string bound = std::to_string(32 << 20);
    auto runPid = [&] { return static_cast<pid_t>(atoi(portalprogram::slurp(runDir + "/run.pid").c_str())); };
    {
        RunScript run(runDir, bound);
        Started started;
        ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
        const pid_t daemon = started.daemon, portal = started.portal;
        ASSERT_EQ(kill(runPid(), SIGKILL), 0);
        EXPECT_TRUE(waitUntil([&] { return gone(daemon) && gone(portal); }, kStop))
            << "left running after run.sh was killed: daemon " << !gone(daemon) << ", portal " << !gone(portal);
        // It stopped as at Ctrl-C, not cut off by the hangup of run.sh's
        // terminal, and its log writer kept its last lines.
        const std::string log = runDir + "/logs/zylord.log";
        EXPECT_TRUE(waitUntil([&] { return portalprogram::slurp(log).find("Exiting") != std::string::npos; }, kStop))
            << portalprogram::slurp(log);
        ASSERT_TRUE(run.readToEnd(kStop)) << run.plain();
        run.reap();
    }
    pid_t stopped = 0;
    // A test that fails on the way leaves no stopped daemon behind.
    struct Reap {
        pid_t& pid;
        ~Reap() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } reap{stopped};
    {
        RunScript run(runDir, bound);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
        const std::string out = run.plain();
        EXPECT_EQ(out.find("is in use"), std::string::npos) << out;
        EXPECT_NE(out.find("Portal account already set"), std::string::npos) << out;
        // Held stopped, the daemon can't take the signal that run.sh's end sends.
        stopped = holderNamed(lockHolders(runDir), "zylord");
        ASSERT_NE(stopped, 0);
        ASSERT_EQ(kill(stopped, SIGSTOP), 0);
        // Stopped before run.sh ends: the hangup its end sends the group
        // would end a daemon that had not taken the stop yet.
        ASSERT_TRUE(waitUntil([&] { return stateOf(stopped) == 'T'; }, kStop)) << stateOf(stopped);
        ASSERT_EQ(kill(runPid(), SIGKILL), 0);
        // Its log writer waits for the stopped daemon, and the terminal with it.
    }
    ASSERT_FALSE(gone(stopped));
    RunScript run(runDir, bound);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
    const std::string out = run.plain();
    EXPECT_NE(out.find("is gone; ending what it left running: "), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(stopped) + " (zylord)"), std::string::npos) << out;
    EXPECT_EQ(out.find("is in use"), std::string::npos) << out;
    EXPECT_TRUE(gone(stopped));
    if (gone(stopped)) stopped = 0;
    Result status = shell(run.commandsAfter("Watch the state").at(0));
    EXPECT_TRUE(exitedZero(status.status)) << status.output;
    EXPECT_NE(status.output.find("portal: Connected"), std::string::npos) << status.output;
    kill(runPid(), SIGTERM);
    ASSERT_TRUE(run.readToEnd(kStop)) << run.plain();
    EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    EXPECT_TRUE(lockHolders(runDir).empty());
}

// The terminal run.sh runs on closed (a window shut, an ssh link lost):
// the hangup ends run.sh, and the daemon stops as at Ctrl-C, its last
// lines written, rather than being cut off by that hangup.
TEST(ZylordRunScriptTest, ATerminalClosedUnderItStopsTheDaemonAsCtrlCDoes) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    RunScript run(runDir);
    Started started;
    ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
    const pid_t daemon = started.daemon, portal = started.portal;
    // What the kernel does when a terminal hangs up: SIGHUP to its session
    // leader (run.sh) and to the group in its foreground (run.sh's).
    ASSERT_EQ(kill(-run.pid(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] { return gone(daemon) && gone(portal); }, kStop))
        << "left running: daemon " << !gone(daemon) << ", portal " << !gone(portal);
    EXPECT_TRUE(run.expect("Exiting", kStop)) << run.plain();
    run.readToEnd(kStop);
    run.reap();
    EXPECT_TRUE(waitUntil([&] { return lockHolders(runDir).empty(); }, kStop));
}

// run.sh waits for the daemon's API however long the daemon takes to come
// up: a daemon held before it starts, past the half minute after which
// run.sh says it waits, is waited for, and the first run completes once it
// goes on.
TEST(ZylordRunScriptTest, ADaemonSlowToComeUpIsWaitedForAndTheFirstRunCompletes) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const std::string gate = work.path() + "/gate";
    const int held = open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string slow = work.makeDir("slow") + "/zylord";
    work.write("slow/zylord", "#!/bin/sh\nflock '" + gate + "' true\nexec '" + buildpaths::zylord() + "' \"$@\"\n");
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);

    RunScript run(runDir, {{"ZYLOR_RUN_ZYLORD", slow}});
    ASSERT_TRUE(run.started());
    const bool told = run.expect("run.sh: the daemon's API does not answer yet; waiting (Ctrl-C stops)", kFirstRun);
    flock(held, LOCK_UN);
    close(held);
    ASSERT_TRUE(told) << run.plain() << runfolder::describe(runDir);
    Started started;
    ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
    const std::string out = run.plain();
    EXPECT_NE(out.find("Backup completed: 9 files"), std::string::npos) << out;
    EXPECT_EQ(out.find("run.sh: the main job did not complete"), std::string::npos) << out;
    EXPECT_TRUE(exitedZero(run.interrupt())) << run.plain();
}

namespace {
// Held shut until both run.sh of a round exist, so that they start at once.
int gStartGate[2] = {-1, -1};
bool waitAtStartGate() {
    close(gStartGate[1]);
    char c;
    while (read(gStartGate[0], &c, 1) < 0 && errno == EINTR) {
    }
    return close(gStartGate[0]) == 0;
}

// flock as run.sh calls it ("flock [-w SECONDS] FD"), first on its PATH:
// each call logged as "call PID SECONDS FILE" (PID the run.sh's); the first
// run.sh to take the run folder's own lock (run.lock) then stays in here,
// the lock held, logged "held PID", until the test lets the gate go. So
// the other run.sh finds the lock held by a live run.sh that has done
// nothing since, however fast or slow the machine.
class HeldAfterTheLock {
public:
    explicit HeldAfterTheLock(const TempDir& work) : mDir(work.makeDir("path")) {
        const std::string real = realFlock();
        work.write("path/flock",
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "eval fd=\\${$#}\n"
                   "file=$(readlink \"/proc/$$/fd/$fd\")\n"
                   "wait=0\n"
                   "[ \"$1\" = -w ] && wait=$2\n"
                   "echo \"call $PPID $wait ${file##*/}\" >> \"$here/flock.log\"\n"
                   "'" + real + "' \"$@\"\n"
                   "rc=$?\n"
                   "if [ $rc = 0 ] && [ \"${file##*/}\" = run.lock ] && mkdir \"$here/held\" 2>/dev/null; then\n"
                   "  echo \"held $PPID\" >> \"$here/flock.log\"\n"
                   "  '" + real + "' \"$here/gate\" true\n"
                   "fi\n"
                   "exit $rc\n");
        chmod((mDir + "/flock").c_str(), 0755);
        mGate = open((mDir + "/gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    ~HeldAfterTheLock() {
        if (mGate >= 0) close(mGate);
    }
    bool ready() const { return mGate >= 0 && access((mDir + "/flock").c_str(), X_OK) == 0; }
    // run.sh's environment: this flock first.
    Env path() const { return {{"PATH", mDir + ":" + getenv("PATH")}}; }
    // A new round: the gate shut, nobody held yet.
    bool shut() {
        rmdir((mDir + "/held").c_str());
        unlink((mDir + "/flock.log").c_str());
        return flock(mGate, LOCK_EX) == 0;
    }
    void letGo() { flock(mGate, LOCK_UN); }
    // The run.sh held with the lock, 0 while none is.
    pid_t held() const {
        const std::string log = portalprogram::slurp(mDir + "/flock.log");
        const size_t at = log.find("held ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(log.c_str() + at + 5));
    }
    // Whether pid has called flock to wait for a lock: it waits, or is
    // about to, for one held.
    bool waitsForALock(pid_t pid) const {
        const std::string log = portalprogram::slurp(mDir + "/flock.log");
        const std::string call = "call " + std::to_string(pid) + " ";
        for (size_t at = log.find(call); at != std::string::npos; at = log.find(call, at + 1))
            if (log.compare(at + call.size(), 2, "0 ") != 0) return true;
        return false;
    }

private:
    static std::string realFlock() {
        std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        for (size_t at = 0; at <= path.size();) {
            size_t end = path.find(':', at);
            if (end == std::string::npos) end = path.size();
            const std::string candidate = path.substr(at, end - at) + "/flock";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            at = end + 1;
        }
        return "flock";
    }

    std::string mDir;
    int mGate = -1;
};
}  // namespace

// Two run.sh started at once on a folder whose run.pid names a run.sh that
// has ended, round after round: one runs the daemon, the other refuses,
// naming the live one, and ends of itself. Neither ends the other, nor
// takes the live one for what a killed run left: in each round the first
// to take the lock is held right after it, until the other waits for a
// lock or has ended.
TEST(ZylordRunScriptTest, TwoStartedAtOnceOneRunsAndTheOtherRefusesNamingIt) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
    // Used once before: run.pid names a process that has ended.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    work.write("run/run.pid", std::to_string(ended) + "\n");
    HeldAfterTheLock hold(work);
    ASSERT_TRUE(hold.ready());
    // The daemon alone: a round is a start and a stop.
    Env env = hold.path();
    env.push_back({"ZYLOR_RUN_PORTAL", "0"});
    const int kRounds = 6;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(hold.shut());
        ASSERT_EQ(pipe2(gStartGate, O_CLOEXEC), 0);
        RunScript a(runDir, env, waitAtStartGate);
        RunScript b(runDir, env, waitAtStartGate);
        close(gStartGate[0]);
        close(gStartGate[1]);
        ASSERT_TRUE(a.started() && b.started());

        const bool otherWaits = waitUntil(
            [&] {
                const pid_t held = hold.held();
                const pid_t other = held == a.pid() ? b.pid() : a.pid();
                return held != 0 && (hold.waitsForALock(other) || gone(other));
            },
            kFirstRun);
        hold.letGo();
        ASSERT_TRUE(otherWaits) << "waited for one run.sh to hold the lock and the other to wait:\n"
                                << a.plain() << "\n--\n" << b.plain();

        RunScript* refused = nullptr;
        int status = -1;
        const bool oneEnded = waitUntil(
            [&] {
                if (a.tryReap(status)) refused = &a;
                else if (b.tryReap(status)) refused = &b;
                return refused != nullptr;
            },
            kFirstRun);
        ASSERT_TRUE(oneEnded) << "neither ended of itself:\n" << a.plain() << "\n--\n" << b.plain();
        RunScript& running = refused == &a ? b : a;
        refused->readToEnd(kStop);
        const std::string said = refused->plain();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
        EXPECT_NE(said.find("run.sh: the run folder " + runDir + " is in use by another run.sh (process " +
                            std::to_string(running.pid()) + ")"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("is gone"), std::string::npos) << said;

        ASSERT_TRUE(running.expect("Configuration loaded", kFirstRun)) << running.plain() << runfolder::describe(runDir);
        EXPECT_EQ(portalprogram::slurp(runDir + "/run.pid"), std::to_string(running.pid()) + "\n");
        ASSERT_EQ(kill(running.pid(), SIGTERM), 0);
        ASSERT_TRUE(running.readToEnd(kStop)) << running.plain();
        EXPECT_TRUE(exitedZero(running.reap())) << running.plain();
        EXPECT_EQ(running.plain().find("is gone"), std::string::npos) << running.plain();
    }
}

namespace {
std::string gReadOnlyFolder;
bool readOnlyStore() { return mountns::bindReadOnlyInNewNamespace(gReadOnlyFolder.c_str()); }
}  // namespace

// A store folder that refuses writes (a volume remounted read-only after an
// error) stops the daemon at its start: run.sh's last line says so in the
// daemon's own words, never that the daemon runs on, and it exits with the
// daemon's status, its test portal ended. On a terminal and redirected.
// Drives the recipe `read-only-store` of docs/run.md.
TEST(ZylordRunScriptTest, AStoreFolderThatRefusesWritesStopsTheDaemonAndRunShSaysWhy) {
    ZYLOR_IN_NET_NAMESPACE();
    std::string why;
    if (!mountns::available(why)) GTEST_SKIP() << why;
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "redirected");
        TempDir work("run-script");
        const std::string runDir = work.path() + "/run";
        gReadOnlyFolder = runDir + "/db1";
        ASSERT_EQ(system(("mkdir -p '" + gReadOnlyFolder + "'").c_str()), 0);
        std::unique_ptr<RunScript> run(terminal ? new RunScript(runDir, readOnlyStore)
                                                : new RunScript(runDir, std::to_string(32 << 20), readOnlyStore));
        ASSERT_TRUE(run->started());
        ASSERT_TRUE(run->readToEnd(kFirstRun)) << run->plain();
        const int status = run->reap();
        std::string out = run->plain();
        // Redirected, the status is the pipe's last program's.
        if (terminal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const std::string last = out.substr(out.rfind('\n') + 1);
        EXPECT_EQ(last, "run.sh: the daemon stopped (exit status 1): Cannot use the store folder " +
                            gReadOnlyFolder + ": Read-only file system")
            << out;
        EXPECT_EQ(out.find("runs on"), std::string::npos) << out;
        EXPECT_TRUE(lockHolders(runDir).empty());
    }
}

namespace {
// The user's shell, with its own mounts and unmounts, is this thread's own
// mount namespace: the run folder on a disk of its own (a tmpfs), shared
// or not, and volumes mounted into a share of it. Nothing reaches the host.
class UsersMounts {
public:
    UsersMounts(const std::string& disk, bool shared) {
        if (!mountns::mountTmpfsPrivately(disk, 256 << 20, mWhy)) return;
        mMounted.push_back(disk);
        if (shared && mount(nullptr, disk.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
            mWhy = std::string("no shared mount: ") + strerror(errno);
            return;
        }
        mReady = true;
    }
    ~UsersMounts() {
        for (auto at = mMounted.rbegin(); at != mMounted.rend(); ++at) mountns::unmount(*at);
    }
    bool ready(std::string& why) const {
        why = mWhy;
        return mReady;
    }
    // A volume mounted on folder, as "mount -t tmpfs tmpfs FOLDER" does.
    bool mountVolume(const std::string& folder) {
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) return false;
        mMounted.push_back(folder);
        return true;
    }
    bool unmountVolume(const std::string& folder) {
        if (umount(folder.c_str()) != 0) return false;
        mMounted.erase(std::find(mMounted.begin(), mMounted.end(), folder));
        return true;
    }

private:
    std::vector<std::string> mMounted;
    std::string mWhy;
    bool mReady = false;
};

// Through run.sh: a volume in a share since before the start, another one
// mounted into it after the start with a file on it, backed up and listed
// and restored where the user sees it; the first one unmounted, its
// folder, now empty to the user, restored where the user sees it.
void volumesAreSeenAsTheUserSeesThem(bool sharedStorage) {
    TempDir work("run-script");
    UsersMounts mounts(work.path(), sharedStorage);
    std::string why;
    if (!mounts.ready(why)) GTEST_SKIP() << why;
    const std::string runDir = work.path() + "/run";
    const std::string share = runDir + "/storage/sample";
    ASSERT_EQ(system(("bash '" + buildpaths::source("/scripts/sample-share.sh") + "' '" + share + "' >/dev/null")
                         .c_str()),
              0);
    ASSERT_EQ(mkdir((share + "/disk").c_str(), 0755), 0);
    ASSERT_TRUE(mounts.mountVolume(share + "/disk")) << strerror(errno);
    ASSERT_EQ(system(("mkdir -p '" + share + "/disk/albums/2026' && echo 'on the disk' > '" + share +
                      "/disk/albums/2026/list.txt' && echo 'cover' > '" + share + "/disk/cover.txt'")
                         .c_str()),
              0);
    struct stat usrSbin;
    ASSERT_EQ(stat("/usr/sbin", &usrSbin), 0);

    RunScript run(runDir);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.plain() << runfolder::describe(runDir);
    std::string out = run.plain();
    EXPECT_NE(out.find("Backup completed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("(its mount is not shared)") == std::string::npos, sharedStorage) << out;
    std::string ctl;
    for (const std::string& c : run.commandsAfter("Watch the state"))
        if (c.size() > 7 && c.compare(c.size() - 7, 7, " status") == 0) ctl = c.substr(0, c.size() - 7);
    ASSERT_FALSE(ctl.empty()) << out;

    // A USB disk plugged in under the share, a file written there.
    ASSERT_EQ(mkdir((share + "/usb").c_str(), 0755), 0);
    ASSERT_TRUE(mounts.mountVolume(share + "/usb")) << strerror(errno);
    ASSERT_EQ(system(("echo 'plugged in after the start' > '" + share + "/usb/plugged.txt'").c_str()), 0);
    Result backup = shell(ctl + " backup --start");
    EXPECT_TRUE(exitedZero(backup.status)) << backup.output;
    // The one new file; the sample's nine, the disk's two and it in all.
    EXPECT_NE(backup.output.find("files 1/1"), std::string::npos) << backup.output;
    EXPECT_NE(backup.output.find("Backup completed: 12 files"), std::string::npos) << backup.output;
    Result listed = shell(ctl + " cli 'cloud list /sample/usb'");
    EXPECT_NE(listed.output.find("plugged.txt"), std::string::npos) << listed.output;
    ASSERT_EQ(unlink((share + "/usb/plugged.txt").c_str()), 0);
    Result restored = shell(ctl + " restore sample/usb");
    EXPECT_TRUE(exitedZero(restored.status)) << restored.output;
    EXPECT_EQ(portalprogram::slurp(share + "/usb/plugged.txt"), "plugged in after the start\n");

    // The disk that was there from the start unmounted: to the user its
    // folder is empty, and the restore fills it there.
    ASSERT_EQ(system(("cp -a '" + share + "/disk' '" + runDir + "/compare'").c_str()), 0);
    ASSERT_TRUE(mounts.unmountVolume(share + "/disk")) << strerror(errno);
    restored = shell(ctl + " restore sample/disk");
    EXPECT_TRUE(exitedZero(restored.status)) << restored.output;
    EXPECT_NE(restored.output.find("Restore completed"), std::string::npos) << restored.output;
    Result same = shell("diff -r -x .zylor '" + runDir + "/compare' '" + share + "/disk'");
    EXPECT_TRUE(exitedZero(same.status)) << same.output;

    if (sharedStorage) {
        // The stand-in snapshot tool is the daemon's alone.
        Result snap = shell(ctl + " cli 'snap level 3'");
        EXPECT_TRUE(exitedZero(snap.status)) << snap.output;
        EXPECT_EQ(portalprogram::slurp(runDir + "/sbin/snapshot.log"), "debug 3\n");
        struct stat now;
        ASSERT_EQ(stat("/usr/sbin", &now), 0);
        EXPECT_TRUE(now.st_dev == usrSbin.st_dev && now.st_ino == usrSbin.st_ino);
    }
    EXPECT_TRUE(exitedZero(run.interrupt())) << run.plain();
}
}  // namespace

// On a storage mount that passes mounts on (as a host's usually does), the
// daemon keeps a namespace of its own for the stand-in snapshot tool and
// still sees what the user mounts and unmounts.
TEST(ZylordRunScriptTest, VolumesMountedAndUnmountedAfterTheStartAreSeenAsTheUserSeesThem) {
    ZYLOR_IN_NET_NAMESPACE();
    volumesAreSeenAsTheUserSeesThem(true);
}

// On a storage mount that passes nothing on (a container's, say), the
// daemon runs in the user's own mount namespace, and run.sh says so.
TEST(ZylordRunScriptTest, VolumesAreSeenAsTheUserSeesThemOnAStorageMountThatIsNotShared) {
    ZYLOR_IN_NET_NAMESPACE();
    volumesAreSeenAsTheUserSeesThem(false);
}

namespace {
// An address of this machine beside loopback, in the test's own network
// namespace: on one end of a pair of virtual links, or where those can't be
// made, on the loopback interface itself (still no loopback address).
const char kOtherAddress[] = "10.77.0.1";
bool addOtherAddress(std::string& why) {
    Result r = shell(std::string("ip link add zyl0 type veth peer name zyl1 && ip addr add ") + kOtherAddress +
                     "/24 dev zyl0 && ip link set zyl0 up && ip link set zyl1 up");
    if (exitedZero(r.status)) return true;
    r = shell(std::string("ip addr add ") + kOtherAddress + "/32 dev lo");
    why = r.output;
    return exitedZero(r.status);
}

// The errno of a TCP connection to address:port, 0 when it was taken.
int connectError(const char* address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const int error = rc == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The last line of text.
std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// The zylorctl run.sh printed ("... zylorctl"), to give other commands.
std::string printedCtl(const RunScript& run) {
    for (const std::string& c : run.commandsAfter("Watch the state"))
        if (c.size() > 7 && c.compare(c.size() - 7, 7, " status") == 0) return c.substr(0, c.size() - 7);
    return "";
}
}  // namespace

// Under run.sh, as root, the daemon's command line (no login, root's
// commands) and the test portal answer on loopback alone: a connection to
// another address of the machine is refused while zylorctl cli works. A
// reset to defaults on that command line stops the daemon, and run.sh's
// last line says so in the daemon's words.
TEST(ZylordRunScriptTest, ItsCommandLineAnswersOnLoopbackAloneAndAResetIsSaid) {
    ZYLOR_IN_NET_NAMESPACE();
    std::string why;
    if (!addOtherAddress(why)) GTEST_SKIP() << "no second address: " << why;
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    RunScript run(runDir);
    Started started;
    ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
    const std::string ctl = printedCtl(run);
    ASSERT_FALSE(ctl.empty()) << run.plain();

    EXPECT_EQ(connectError(kOtherAddress, 8000), ECONNREFUSED);
    EXPECT_EQ(connectError(kOtherAddress, 995), ECONNREFUSED);
    EXPECT_EQ(connectError("127.0.0.1", 8000), 0);
    Result test = shell(ctl + " cli 'test a b'");
    EXPECT_TRUE(exitedZero(test.status)) << test.output;
    EXPECT_NE(test.output.find("2 arguments:"), std::string::npos) << test.output;
    EXPECT_NE(run.plain().find("CLI listening on 127.0.0.1 port 8000"), std::string::npos) << run.plain();

    const std::string store = runDir + "/db1/db.xml.gz";
    ASSERT_EQ(access(store.c_str(), F_OK), 0);
    shell(ctl + " cli 'exec /status/device reset2default'");
    ASSERT_TRUE(run.readToEnd(kStop)) << run.plain();
    EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    EXPECT_EQ(lastLine(run.plain()),
              "run.sh: the daemon stopped (exit status 0): Reset to defaults: the stored configuration is deleted")
        << run.plain();
    EXPECT_NE(access(store.c_str(), F_OK), 0);
    EXPECT_TRUE(lockHolders(runDir).empty());
}

// The daemon stopped from outside while the first backup runs: run.sh says
// that its main job did not complete and why, in the daemon's words, and
// exits 1, never 0 in silence.
TEST(ZylordRunScriptTest, ADaemonStoppedDuringTheFirstRunIsSaidAndEndsItWithOne) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const std::string portalState = runDir + "/portal";
    RunScript run(runDir);
    ASSERT_TRUE(run.started());
    // The portal runs by then; the first backup's snapshot waits at a gate.
    ASSERT_TRUE(run.expect("== Portal account and backup selection", kFirstRun)) << run.plain();
    portalprogram::shutGate(portalState, cloudproto::kStartSnapshot, "go");
    ASSERT_TRUE(run.expect("== First backup", kFirstRun)) << run.plain() << runfolder::describe(runDir);
    ASSERT_TRUE(portalprogram::awaitGate(portalState, cloudproto::kStartSnapshot)) << run.plain();
    const pid_t daemon = holderNamed(lockHolders(runDir), "zylord");
    ASSERT_NE(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(run.readToEnd(kStop)) << run.plain();
    const int status = run.reap();
    portalprogram::openGate(portalState, "go");
    const std::string out = run.plain();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
    EXPECT_EQ(out.find("== end of commands"), std::string::npos) << out;
    EXPECT_NE(out.find("run.sh: the main job did not complete"), std::string::npos) << out;
    EXPECT_EQ(lastLine(out),
              "run.sh: the daemon stopped (exit status 0): SIGTERM from process " + std::to_string(getpid()))
        << out;
    EXPECT_TRUE(lockHolders(runDir).empty());
}

namespace {
// As a background job of a script: started with interrupts ignored.
bool interruptsIgnored() { return signal(SIGINT, SIG_IGN) != SIG_ERR; }

// The signals pending for process pid (its own and its group's), from /proc.
unsigned long long pendingSignals(pid_t pid) {
    const std::string status = portalprogram::slurp("/proc/" + std::to_string(pid) + "/status");
    unsigned long long all = 0;
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = status.find(field);
        if (at != std::string::npos) all |= strtoull(status.c_str() + at + strlen(field), nullptr, 16);
    }
    return all;
}
const unsigned long long kTermBit = 1ull << (SIGTERM - 1);
}  // namespace

// Started as a background job of a script, where an interrupt (Ctrl-C at
// the script's terminal) reaches run.sh and everything it started and all
// of them ignore it: the daemon and its test portal run on, and a backup
// completes after it. Then a stop taken again while run.sh ends (its log
// writers held) ends it as the first would, with status 0, its FIFOs gone
// and nothing of it left running.
TEST(ZylordRunScriptTest, InterruptsItIgnoresLeaveThePortalRunningAndARepeatedStopEndsItCleanly) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    RunScript run(runDir, interruptsIgnored);
    Started started;
    ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
    const std::string ctl = printedCtl(run);
    ASSERT_FALSE(ctl.empty()) << run.plain();

    ASSERT_EQ(kill(-run.pid(), SIGINT), 0);
    Result backup = shell(ctl + " backup --start");
    EXPECT_TRUE(exitedZero(backup.status)) << backup.output << runfolder::describe(runDir);
    EXPECT_FALSE(gone(started.portal));
    EXPECT_FALSE(gone(started.daemon));
    EXPECT_FALSE(gone(run.pid()));

    // The log writers held, run.sh's end waits for them after the daemon's.
    std::vector<pid_t> writers;
    for (const auto& h : lockHolders(runDir))
        if (h.second == "awk" || h.second == "mawk" || h.second == "gawk") writers.push_back(h.first);
    ASSERT_EQ(writers.size(), 2u) << runfolder::describe(runDir);
    for (pid_t w : writers) ASSERT_EQ(kill(w, SIGSTOP), 0);
    struct Resume {
        const std::vector<pid_t>& writers;
        ~Resume() {
            for (pid_t w : writers) kill(w, SIGCONT);
        }
    } resume{writers};
    ASSERT_TRUE(waitUntil([&] { return stateOf(writers[0]) == 'T' && stateOf(writers[1]) == 'T'; }, kStop));
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    // Reaped by run.sh: its end has begun.
    ASSERT_TRUE(waitUntil([&] { return kill(started.daemon, 0) != 0 && errno == ESRCH; }, kStop))
        << run.plain() << runfolder::describe(runDir);
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return (pendingSignals(run.pid()) & kTermBit) == 0; }, kStop));
    for (pid_t w : writers) kill(w, SIGCONT);
    // The portal's stop and both logs' ends: slow on a loaded machine.
    ASSERT_TRUE(run.readToEnd(kFirstRun)) << run.plain() << runfolder::describe(runDir);
    EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    EXPECT_NE(run.plain().find("Exiting"), std::string::npos) << run.plain();
    for (const char* fifo : {"/logs/zylord.fifo", "/portal/output.fifo"})
        EXPECT_NE(access((runDir + fifo).c_str(), F_OK), 0) << fifo;
    EXPECT_TRUE(gone(started.portal));
    EXPECT_TRUE(lockHolders(runDir).empty());
}

// run.sh stopped while its test portal is held stopped (a frozen portal)
// ends all the same, the portal woken to take its signal, and takes its
// run.pid with it: a later kill "$(cat .run/run.pid)" signals nothing.
TEST(ZylordRunScriptTest, AStopWhileThePortalIsFrozenEndsRunShAndRemovesItsPid) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    RunScript run(runDir);
    Started started;
    ASSERT_NO_FATAL_FAILURE(awaitCommands(run, runDir, started));
    ASSERT_EQ(kill(started.portal, SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return stateOf(started.portal) == 'T'; }, kStop));
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    const bool ended = run.readToEnd(kStop);
    if (!ended) kill(started.portal, SIGCONT);
    ASSERT_TRUE(ended) << run.plain() << runfolder::describe(runDir);
    EXPECT_TRUE(exitedZero(run.reap())) << run.plain();
    EXPECT_TRUE(gone(started.portal));
    EXPECT_NE(access((runDir + "/run.pid").c_str(), F_OK), 0);
}

namespace {
// The id of process hostPid in the innermost pid namespace it is in.
std::string innerPid(pid_t hostPid) {
    const std::string status = portalprogram::slurp("/proc/" + std::to_string(hostPid) + "/status");
    const size_t at = status.find("\nNSpid:");
    if (at == std::string::npos) return "";
    const std::string line = status.substr(at + 7, status.find('\n', at + 7) - at - 7);
    const size_t last = line.find_last_of(" \t");
    return last == std::string::npos ? line : line.substr(last + 1);
}

pid_t parentOf(pid_t pid) {
    const std::string stat = portalprogram::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? 0 : static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}
}  // namespace

// The test portal stopped from outside is reaped by run.sh's shell, and its
// process id may then be another process's: run.sh's end signals no such
// process. In a pid namespace of its own, a process started there takes
// the portal's id, and outlives run.sh's stop.
TEST(ZylordRunScriptTest, AProcessThatTookTheEndedPortalsIdIsNotSignalledAtTheStop) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir work("run-script");
    const std::string runDir = work.path() + "/run";
    const std::string told = work.path() + "/signalled";
    const std::string take = work.path() + "/take.sh";
    // Takes the id $1 for a process that notes a SIGTERM in $2; its id.
    std::ofstream(take) << "echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid || exit 1\n"
                           "bash -c 'trap \"echo TERM > $0; exit\" TERM; sleep 1000 & wait' \"$2\" > /dev/null 2>&1 &\n"
                           "echo $!\n";
    // The namespace lasts until a line is typed after run.sh's end.
    PtyProcess run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/bash", "-c",
                    "bash \"$0\"; echo \"run.sh exited $?\"; read -r", buildpaths::source("/scripts/run.sh")},
                   runEnv(runDir));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(runfolder::awaitFirstRun(run, kFirstRun)) << run.output() << runfolder::describe(runDir);
    const auto holders = lockHolders(runDir);
    const pid_t script = holderNamed(holders, "bash");
    const pid_t portal = holderNamed(holders, "zylor-testporta");
    ASSERT_NE(script, 0) << runfolder::describe(runDir);
    ASSERT_NE(portal, 0) << runfolder::describe(runDir);
    const std::string portalId = innerPid(portal);
    ASSERT_FALSE(portalId.empty());
    // Entered through the namespace's first process, which outlives run.sh.
    const std::string enter = "nsenter -t " + std::to_string(parentOf(script)) + " -p -m ";

    ASSERT_EQ(kill(portal, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return kill(portal, 0) != 0 && errno == ESRCH; }, kStop));
    Result taken;
    for (int tries = 0; tries < 20 && taken.output != portalId + "\n"; ++tries) {
        if (!taken.output.empty()) shell(enter + "kill " + taken.output);
        taken = shell(enter + "bash " + take + " " + portalId + " " + told);
    }
    ASSERT_EQ(taken.output, portalId + "\n") << "no process took the portal's id";

    ASSERT_EQ(kill(script, SIGTERM), 0);
    ASSERT_TRUE(run.expect("run.sh exited", kStop)) << run.output();
    EXPECT_EQ(portalprogram::slurp(told), "") << run.output();
    EXPECT_EQ(shell(enter + "kill -0 " + portalId).status, 0) << "the process with the portal's id has ended";
    run.type("\n");
    ASSERT_TRUE(run.readToEnd(kStop));
    run.reap();
}
