// A restore through zylorctl against the whole daemon onto a share whose
// folder was remounted read-only under it: the restore says that the
// share's volume is read-only, as a backup does, never that the share has
// no usable cache (whose way out, removing .zylor, a read-only volume
// refuses), and every count of what it left out is of the same entries.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

TEST(ZylordRestoreReadOnlyTest, ARestoreOntoAReadOnlyShareSaysItsVolumeIsReadOnly) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    std::string why;
    if (!d.standInsMounted(why)) GTEST_SKIP() << "the daemon gets no mount namespace of its own: " << why;
    const std::string media = d.storage() + "/media";
    ASSERT_EQ(mkdir((media + "/sub").c_str(), 0755), 0);
    const int kGone = 7;
    for (int i = 0; i < kGone; ++i) d.writeFile("media/sub/f" + std::to_string(i), "file " + std::to_string(i));
    d.writeFile("media/kept.txt", "stays");
    d.writeFile("docs/a.txt", "another share");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    for (int i = 0; i < kGone; ++i)
        ASSERT_EQ(unlink((media + "/sub/f" + std::to_string(i)).c_str()), 0);
    ASSERT_TRUE(mountns::bindReadOnlyIn(d.daemon->pid(), media, why)) << why;

    for (const char* args : {"media", "media/sub", ""}) {
        SCOPED_TRACE(args);
        CtlRun r = ctl(d, std::string("restore --timeout 120 ") + args);
        EXPECT_EQ(r.code, 3) << r.output;
        EXPECT_TRUE(has(r.output, "The volume of share media is read-only")) << r.output;
        EXPECT_FALSE(has(r.output, "no usable cache")) << r.output;
        EXPECT_FALSE(has(r.output, "cloudCache.db")) << r.output;
        // What it left out, each entry counted: the share's line stands for
        // all of them.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("\n([0-9]+) entries skipped or failed; the first:\n"
                                                              "    media: ([0-9]+) entries not restored: "
                                                              "The volume of share media is read-only\n")))
            << r.output;
        EXPECT_EQ(m[1].str(), m[2].str()) << r.output;
        EXPECT_GE(std::stoi(m[1].str()), kGone) << r.output;
        for (int i = 0; i < kGone; ++i)
            EXPECT_NE(access((media + "/sub/f" + std::to_string(i)).c_str(), F_OK), 0);
        CtlRun status = ctl(d, "status");
        EXPECT_TRUE(has(status.output, "The volume of share media is read-only")) << status.output;
    }
    // The backup says it in the same words.
    CtlRun backup = ctl(d, "backup --start --timeout 120");
    EXPECT_TRUE(has(backup.output, "The volume of share media is read-only")) << backup.output;
    runchecks::expectCleanExit(d);
}
