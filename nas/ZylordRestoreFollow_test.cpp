// The whole daemon against the test portal program: a restore whose wait
// ran out is shown by `zylorctl status` while it runs and with its result
// once it ended, and `zylorctl restore --follow` follows it to its end and
// exits by its result, or says how the last one ended.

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

// The four-digit year comes first, a T parts date from time, and there is no fraction or zone. It
// has no anchors of its own, so it can be joined into longer patterns.
const char kTime[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";

// The search finds the pattern anywhere in the text, so a caller that means a whole line or the
// whole output writes the newlines, "^" and "$" itself. Parentheses meant literally need escaping.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

}  // namespace

// One daemon is taken through four states in order: no restore yet, one held at the portal, one
// completed, one cancelled. Each step leans on the state left by the step before, so they can't be
// reordered: "none since the daemon started" holds only until the first restore ends.
TEST(ZylordRestoreFollowTest, ARestoreWhoseWaitRanOutIsShownAndFollowedToItsResult) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", wholecli::randomBytes(200000, 7));
    d.writeFile("docs/b.txt", "b\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string snapshot = d.newestSnapshot();
    ASSERT_FALSE(snapshot.empty());
    const std::string& state = d.state.path();

    CtlRun none = ctl(d, "restore --follow");
    EXPECT_EQ(none.code, 1) << none.output;
    EXPECT_EQ(none.output, "No restore is running (zylorctl restore starts one).\n"
                           "last restore: none since the daemon started\n");

    // Held at its first block: the wait of one second runs out.
    ASSERT_EQ(unlink((d.storage() + "/docs/a.bin").c_str()), 0);
    // Shut before the restore is asked, so that its block request can't get through before the one
    // second is over.
    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    CtlRun outwaited = ctl(d, "restore --timeout 1 docs");
    // Exit 4 speaks of the wait only: the restore has neither completed nor failed yet.
    EXPECT_EQ(outwaited.code, 4) << outwaited.output;
    EXPECT_TRUE(has(outwaited.output, "the restore goes on in the daemon (zylorctl restore --follow follows it)"))
        << outwaited.output;
    // Once the request is at the gate the restore is surely running, so the status below can't
    // catch it before its start.
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    CtlRun running = ctl(d, "status");
    EXPECT_EQ(running.code, 0) << running.output;
    EXPECT_TRUE(matches(running.output, std::string("\nrestore running: started at ") + kTime +
                                            ", +[0-9]+%  files [0-9]+/[0-9]+  bytes .*; zylorctl restore "
                                            "--follow follows it\n"))
        << running.output;
    EXPECT_TRUE(has(running.output, "\nlast restore: none since the daemon started\n")) << running.output;

    // Followed to its end once the portal answers.
    Ctl follow("restore --follow");
    // The follower must have found the running restore before the gate opens. Otherwise the
    // restore could end first and the follower would only report the last result.
    ASSERT_TRUE(follow.awaitOutput(d, "Following the restore started at")) << follow.output();
    portalprogram::openGate(state, "restore");
    CtlRun followed = zylorctl::finished(d, follow);
    EXPECT_EQ(followed.code, 0) << followed.output;
    EXPECT_TRUE(has(followed.output, "Restore: 100%")) << followed.output;
    EXPECT_TRUE(has(followed.output, "\nRestore completed\n")) << followed.output;
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/a.bin"), wholecli::randomBytes(200000, 7));

    // Its result stays after its task is gone.
    runchecks::awaitRestoreGone(d);
    // Two times are matched, the restore's end and the snapshot's own. The id must be the one
    // snapshot made above.
    const std::string completed = std::string("last restore: Completed successfully at ") + kTime +
                                  " \\(snapshot " + snapshot + " of " + kTime + "\\)\n";
    CtlRun shown = ctl(d, "status");
    EXPECT_TRUE(matches(shown.output, "\n" + completed)) << shown.output;
    EXPECT_FALSE(has(shown.output, "restore running")) << shown.output;
    // With nothing left to follow, the exit code comes from the last result: 0 here, 1 after the
    // failed restore below.
    CtlRun last = ctl(d, "restore --follow");
    EXPECT_EQ(last.code, 0) << last.output;
    EXPECT_TRUE(matches(last.output, "^No restore is running \\(zylorctl restore starts one\\).\n" + completed + "$"))
        << last.output;

    // A restore cancelled while it waits ends failed, and says why.
    ASSERT_EQ(unlink((d.storage() + "/docs/a.bin").c_str()), 0);
    // The first restore put the file back and its gate was opened, so both are set up anew.
    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    EXPECT_EQ(ctl(d, "restore --timeout 1 docs").code, 4);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    Ctl cancelled("restore --follow");
    ASSERT_TRUE(cancelled.awaitOutput(d, "Following the restore started at")) << cancelled.output();
    // Cancelled while the block is still held, so the restore can't complete before the cancel
    // reaches it.
    EXPECT_EQ(ctl(d, "cli --port " + zylorctl::cliPort(d) + " 'cloud restore cancel'").code, 0);
    portalprogram::openGate(state, "restore");
    CtlRun ended = zylorctl::finished(d, cancelled);
    EXPECT_EQ(ended.code, 1) << ended.output;
    EXPECT_TRUE(has(ended.output, "\nRestore result: Restore failed: Canceled by user\n")) << ended.output;
    EXPECT_TRUE(has(ended.output, "\nRestore failed\n")) << ended.output;
    runchecks::awaitRestoreGone(d);
    CtlRun failed = ctl(d, "restore --follow");
    EXPECT_EQ(failed.code, 1) << failed.output;
    // The failed result has replaced the completed one, with its reason and the same snapshot.
    EXPECT_TRUE(matches(failed.output, std::string("\nlast restore: failed at ") + kTime +
                                           ": Canceled by user \\(snapshot " + snapshot + " of "))
        << failed.output;
    runchecks::expectCleanExit(d);
}
