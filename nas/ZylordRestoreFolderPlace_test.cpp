// A restore through zylorctl against the whole daemon of a folder whose
// place a file has taken since: overwrite replaces the file with the
// snapshot's folder, as a file replaces a file; keep both leaves the file
// and puts the folder beside it under the time-stamped name it gives
// files; skip leaves the file and fails the folder in the system's words.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

using daemonruns::has;

bool isFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(ZylordRestoreFolderPlaceTest, AFolderComesBackWhereAFileNowStandsAsTheModeSays) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    mkdir((docs + "/x").c_str(), 0755);
    mkdir((docs + "/x/sub").c_str(), 0755);
    d.writeFile("docs/x/a.txt", "in the folder");
    d.writeFile("docs/x/sub/b.txt", "deeper in it");
    d.writeFile("docs/other.txt", "beside it");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    TempDir copy("copy");
    const std::string snapshot = runchecks::backUpAndCopy(d, copy.path());
    ASSERT_FALSE(snapshot.empty()) << d.daemon->output();
    const std::string folderAsItWas = copy.path() + "/docs/x";

    struct Case {
        const char* what;
        const char* args;  // after "restore --snapshot ID"
        const char* outcome;
    };
    const Case cases[] = {
        {"overwrite, the folder", "docs/x", "replaced"},
        {"overwrite, its share", "docs", "replaced"},
        {"keep both, the folder", "--overwrite KeepBoth docs/x", "beside"},
        {"keep both, its share", "--overwrite KeepBoth docs", "beside"},
        {"skip, the folder", "--overwrite Skip docs/x", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file where the folder was.
        runchecks::shell("rm -rf '" + docs + "/x'");
        d.writeFile("docs/x", "a file now");
        CtlRun r = ctl(d, "restore --snapshot " + snapshot + " " + c.args);
        const std::string outcome = c.outcome;
        // The system's words, never a bare number.
        EXPECT_FALSE(has(r.output, "- errno")) << r.output;
        std::set<std::string> beside = runchecks::entriesOf(docs);
        for (const char* name : {"x", "other.txt"}) beside.erase(name);
        if (outcome == "replaced") {
            EXPECT_EQ(r.code, 0) << r.output;
            EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
            ASSERT_TRUE(isFolder(docs + "/x")) << r.output;
            EXPECT_EQ(runchecks::shell("diff -r '" + folderAsItWas + "' '" + docs + "/x'"), 0);
            EXPECT_TRUE(beside.empty()) << *beside.begin();
        } else if (outcome == "beside") {
            EXPECT_EQ(r.code, 0) << r.output;
            EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
            EXPECT_EQ(portalprogram::slurp(docs + "/x"), "a file now");
            ASSERT_EQ(beside.size(), 1u) << r.output;
            const std::string name = *beside.begin();
            // A name without a dot takes the stamp after one, and ends in
            // none: Windows clients can't open such a name over SMB.
            EXPECT_EQ(name.compare(0, 2, "x."), 0) << name;
            EXPECT_NE(name.back(), '.') << name;
            ASSERT_TRUE(isFolder(docs + "/" + name)) << name;
            EXPECT_EQ(runchecks::shell("diff -r '" + folderAsItWas + "' '" + docs + "/" + name + "'"), 0);
            runchecks::shell("rm -rf '" + docs + "/" + name + "'");
        } else {
            // Ended, the folder left out and named.
            EXPECT_EQ(r.code, 3) << r.output;
            EXPECT_EQ(portalprogram::slurp(docs + "/x"), "a file now");
            EXPECT_TRUE(has(r.output, "Not a directory")) << r.output;
            EXPECT_TRUE(beside.empty()) << *beside.begin();
        }
    }
    runchecks::expectCleanExit(d);
}
