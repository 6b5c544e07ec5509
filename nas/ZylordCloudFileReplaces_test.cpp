// The whole daemon against the test portal program: `cloud file` into a
// folder that holds something of the fetched file's name replaces it, and
// its answer says so; into one that holds nothing of that name it says
// only where the file went.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

TEST(ZylordCloudFileReplacesTest, AFetchOverAFileOrALinkOfItsNameSaysItReplacedIt) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/notes.txt", "the snapshot's notes\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());

    TempDir into("into");
    TempDir elsewhere("elsewhere");
    elsewhere.write("target.txt", "the link's target\n");
    const std::string fetch =
        "cli --port " + zylorctl::cliPort(d) + " 'cloud file " + snapshot + " docs notes.txt " + into.path() + "'";
    const std::string stored = "File notes.txt stored in " + into.path();
    struct Case {
        const char* what;  // what stands at the name before
        std::function<void()> make;
        std::string answer;
    };
    const Case cases[] = {
        {"nothing", [] {}, stored + "\n"},
        {"the user's own file", [&] { into.write("notes.txt", "the user's own notes\n"); },
         stored + " (it replaced the file of that name there)\n"},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.file("target.txt").c_str(), into.file("notes.txt").c_str()), 0); },
         stored + " (it replaced the link of that name there)\n"},
    };
    for (const Case& c : cases) {
        unlink(into.file("notes.txt").c_str());
        c.make();
        CtlRun fetched = ctl(d, fetch);
        EXPECT_EQ(fetched.code, 0) << c.what << "\n" << fetched.output;
        // The command's answer, between the line typed and the next prompt.
        EXPECT_TRUE(has(fetched.output, " notes.txt " + into.path() + "\n" + c.answer + "\n")) << c.what << "\n"
                                                                                          << fetched.output;
        EXPECT_EQ(portalprogram::slurp(into.file("notes.txt")), "the snapshot's notes\n") << c.what;
    }
    // The link was replaced, never followed.
    EXPECT_EQ(portalprogram::slurp(elsewhere.file("target.txt")), "the link's target\n");
    runchecks::expectCleanExit(d);
}
