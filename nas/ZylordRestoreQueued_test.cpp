// The whole daemon against the test portal program: a restore asked while a
// backup or another restore runs waits for it, and `zylorctl restore` (and
// `restore --follow`) says so at once with that run's progress meanwhile,
// `zylorctl status` shows it queued, and a wait that runs out says it stays
// queued; once the run ends it runs to its end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::ctl;
using zylorctl::CtlRun;

namespace {

// A piece of a pattern, for times that differ from run to run. It checks their shape only, not
// that two of them are equal.
const char kTime[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";

// Not a match of the whole text: patterns for output still being written start with "^" and leave
// the end open, those for a finished command can close with "$".
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

}  // namespace

// While one backup is held, three commands are started against it: a restore of docs, a follower
// of that restore, and a restore of media whose wait runs out. Only then is the backup let go, and
// the results are gathered in the order in which the restores were queued.
TEST(ZylordRestoreQueuedTest, ARestoreBehindABackupSaysItWaitsWithTheBackupsProgress) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a\n");
    d.writeFile("docs/b.txt", "b\n");
    d.writeFile("media/c.txt", "c\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string& state = d.state.path();

    // The next backup holds at its first commit.
    d.writeFile("media/new.bin", wholecli::randomBytes(300000, 5));
    d.writeFile("media/new.txt", "new\n");
    // Deleted before the held backup starts, so its snapshot is not the one to bring them back.
    // The restores must take the finished one from the first backup.
    ASSERT_EQ(unlink((d.storage() + "/docs/b.txt").c_str()), 0);
    ASSERT_EQ(unlink((d.storage() + "/media/c.txt").c_str()), 0);
    // Counted before the start, so that awaitEnd later waits for this backup's end and isn't
    // satisfied by the first one's.
    const int before = d.ends();
    portalprogram::shutGate(state, cloudproto::kCommitFileTransaction, "backup");
    ASSERT_EQ(d.sync("start").code, 200);
    // Only when the backup stands at the gate is a restore asked, so it surely finds a run to wait
    // for.
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kCommitFileTransaction)) << d.daemon->output();

    // The same words are expected from the restore, its follower, status and the message of a wait
    // that ran out, so they are built once.
    const std::string backupSince = std::string("the backup running since ") + kTime + " ends";
    Ctl waiting("restore docs");
    // The backup's own progress, by its counts.
    ASSERT_TRUE(waiting.awaitOutput(d, "\nBackup: ")) << waiting.output();
    // The progress line is printed after the queue message, so waiting for it first means that all
    // the text matched here is there.
    EXPECT_TRUE(matches(waiting.output(), std::string("^Restoring snapshot [0-9]+ of ") + kTime +
                                              "\nQueued: the restore starts once " + backupSince +
                                              "; its progress meanwhile:\nBackup: +[0-9]+%  files [0-9]+/2  "
                                              "bytes [^/]+/293.0 KiB  "))
        << waiting.output();

    // The docs restore is the only one queued so far, so it is the one this command follows.
    Ctl followQueued("restore --follow");
    ASSERT_TRUE(followQueued.awaitOutput(d, "\nBackup: ")) << followQueued.output();
    EXPECT_TRUE(matches(followQueued.output(), std::string("^Following the restore queued first, at ") + kTime +
                                                   "\nQueued: the restore starts once " + backupSince +
                                                   "; its progress meanwhile:\nBackup: "))
        << followQueued.output();

    CtlRun status = ctl(d, "status");
    EXPECT_TRUE(has(status.output, "\nbackup running: started at ")) << status.output;
    EXPECT_TRUE(matches(status.output, std::string("\nrestore queued at ") + kTime + ": it starts once " + backupSince +
                                           "; zylorctl restore --follow follows it\n"))
        << status.output;

    // A wait that runs out while queued, behind the backup and the restore
    // before it: exit 4, as for a running restore.
    CtlRun outwaited = ctl(d, "restore --timeout 1 media");
    EXPECT_EQ(outwaited.code, 4) << outwaited.output;
    // This restore has two runs ahead of it, and the message names both: the backup that is
    // running, and the docs restore queued before it.
    EXPECT_TRUE(matches(outwaited.output, "\nzylorctl: stopped waiting after 1 s; the restore stays queued in the "
                                          "daemon and starts once " + backupSince +
                                          ", after the restore queued before it \\(zylorctl restore --follow "
                                          "follows it\\)\n$"))
        << outwaited.output;
    // The docs and media restores: the second still counts although the command that asked for it
    // has exited.
    EXPECT_EQ(zylorctl::linesStarting(ctl(d, "status").output, "restore queued at "), 2);

    // The backup ends; each restore then runs to its end.
    portalprogram::openGate(state, "backup");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    // The command that asked for the restore stayed through the wait, and now shows the restore's
    // own progress and exits by its result.
    CtlRun restored = zylorctl::finished(d, waiting);
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "\nRestore: 100%")) << restored.output;
    EXPECT_TRUE(has(restored.output, "\nRestore completed\n")) << restored.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/b.txt"), "b\n");
    CtlRun followedQueued = zylorctl::finished(d, followQueued);
    EXPECT_EQ(followedQueued.code, 0) << followedQueued.output;
    EXPECT_TRUE(has(followedQueued.output, "\nRestore completed\n")) << followedQueued.output;
    // By now the media restore may be waiting, running or already over. In the last case this
    // reports its result, so the exit code is 0 either way.
    CtlRun followed = ctl(d, "restore --follow");
    EXPECT_EQ(followed.code, 0) << followed.output;
    // The file is read only after this wait, since the command above needn't have seen the media
    // restore itself.
    runchecks::awaitRestoreGone(d);
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/media/c.txt"), "c\n");
    CtlRun after = ctl(d, "status");
    EXPECT_FALSE(has(after.output, "restore queued")) << after.output;
    runchecks::expectCleanExit(d);
}

// Behind a restore held at its first block, a second one says it waits for
// that restore, with its progress; status shows one running, one queued.
TEST(ZylordRestoreQueuedTest, ARestoreBehindARestoreSaysWhichItWaitsFor) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", wholecli::randomBytes(200000, 7));
    d.writeFile("media/c.txt", "c\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string& state = d.state.path();
    // One file is missing from each share, so each restore has something to put back that shows it
    // ran.
    ASSERT_EQ(unlink((d.storage() + "/docs/a.bin").c_str()), 0);
    ASSERT_EQ(unlink((d.storage() + "/media/c.txt").c_str()), 0);

    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    // The command gives up after a second, but its restore stays in the daemon, held at the gate,
    // for the next one to queue behind.
    EXPECT_EQ(ctl(d, "restore --timeout 1 docs").code, 4);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    const std::string restoreSince = std::string("the restore running since ") + kTime + " ends";
    CtlRun outwaited = ctl(d, "restore --timeout 1 media");
    EXPECT_EQ(outwaited.code, 4) << outwaited.output;
    // No other restore is queued in between, so the parenthesis follows "ends" directly, without
    // the words about a restore queued before it. The dot doesn't match a newline, so the stop
    // message must come right after the progress line.
    EXPECT_TRUE(matches(outwaited.output, std::string("^Restoring snapshot [0-9]+ of ") + kTime +
                                              "\nQueued: the restore starts once " + restoreSince +
                                              "; its progress meanwhile:\nRestore: +[0-9]+%  files [0-9]+/[0-9]+  "
                                              ".*\nzylorctl: stopped waiting after 1 s; the restore stays queued in "
                                              "the daemon and starts once " + restoreSince +
                                              " \\(zylorctl restore --follow follows it\\)\n$"))
        << outwaited.output;
    CtlRun status = ctl(d, "status");
    // The running restore must be listed first and the queued one on the very next line.
    EXPECT_TRUE(matches(status.output, std::string("\nrestore running: started at ") + kTime +
                                           ", .*\nrestore queued at " + kTime + ": it starts once " + restoreSince +
                                           "; zylorctl restore --follow follows it\n"))
        << status.output;

    portalprogram::openGate(state, "restore");
    // Twice, as there are two restores to see through. If one ends before a command attaches, that
    // command takes up the other or reports the last result, and 0 is expected in each case.
    for (int followed = 0; followed < 2; ++followed) {
        CtlRun run = ctl(d, "restore --follow");
        EXPECT_EQ(run.code, 0) << run.output;
    }
    // Both restores must be gone before their files are compared, whichever of them the two
    // commands followed.
    runchecks::awaitRestoreGone(d);
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/a.bin"), wholecli::randomBytes(200000, 7));
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/media/c.txt"), "c\n");
    runchecks::expectCleanExit(d);
}
