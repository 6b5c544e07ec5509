// Two folders of the storage whose names differ only in case ("Docs" and
// "docs"), on a volume that keeps case: the backup takes them for one
// share, so setup refuses both in one line saying why, and takes either
// alone by its exact name. A restore names a share by its exact name and
// never writes into the other; a listing names it the same way, and so
// does a restore of a whole snapshot.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <set>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

const char kSetup[] = "setup --server 127.0.0.1 --user alice --password wonderland";

// The files of a share folder (the daemon's .zylor left out) by name, with
// their content.
std::map<std::string, std::string> filesOf(CliBackupDaemon& d, const std::string& share) {
    std::map<std::string, std::string> files;
    for (const std::string& name : runchecks::entriesOf(d.storage() + "/" + share))
        files[name] = portalprogram::slurp(d.storage() + "/" + share + "/" + name);
    return files;
}

// Five files in a share folder, each saying whose it is and how it came.
void writeFive(CliBackupDaemon& d, const std::string& share, const std::string& how) {
    for (int i = 0; i < 5; ++i)
        d.writeFile(share + "/f" + std::to_string(i) + ".txt", share + " " + how + " " + std::to_string(i));
}

}  // namespace

TEST(ZylordShareNameCaseTest, SharesOfOneNameButForCaseAreEachTakenByTheirExactName) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/Docs").c_str(), 0755), 0);
    d.writeFile("Docs/who.txt", "Docs as backed up");
    d.writeFile("docs/who.txt", "docs as backed up");
    d.writeFile("Docs/only-Docs.txt", "Docs alone");
    d.writeFile("docs/only-docs.txt", "docs alone");
    const std::string upper = d.storage() + "/Docs/who.txt";
    const std::string lower = d.storage() + "/docs/who.txt";
    ASSERT_NO_FATAL_FAILURE(d.start());

    CtlRun both = ctl(d, std::string(kSetup) + " --dir Docs --dir docs");
    EXPECT_EQ(both.code, 1) << both.output;
    EXPECT_EQ(both.output, "zylorctl: Docs and docs differ only in case: the "
                           "backup takes them for one share, so only one of them can be selected\n");

    for (const std::string& share : {std::string("Docs"), std::string("docs")}) {
        SCOPED_TRACE(share);
        const std::string other = share == "Docs" ? "docs" : "Docs";
        const std::string mine = share == "Docs" ? upper : lower;
        const std::string theirs = share == "Docs" ? lower : upper;
        CtlRun set = ctl(d, std::string(kSetup) + " --dir " + share);
        ASSERT_EQ(set.code, 0) << set.output;
        d.writeFile(share + "/who.txt", share + " as backed up");
        CtlRun backup = ctl(d, "backup --start --timeout 120");
        ASSERT_EQ(backup.code, 0) << backup.output;
        const std::string snapshot = d.newestSnapshot();
        // Backed up with a cache of its own folder, never the other's.
        struct stat st;
        EXPECT_EQ(stat((d.storage() + "/" + share + "/.zylor/cloudCache.db").c_str(), &st), 0);

        // Listed by its exact name: the other is not in this snapshot.
        const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";
        CtlRun listed = ctl(d, cli + "'cloud list " + share + "'");
        EXPECT_EQ(listed.code, 0) << listed.output;
        EXPECT_TRUE(has(listed.output, " <only-" + share + ".txt>\n")) << listed.output;
        CtlRun otherListed = ctl(d, cli + "'cloud list " + other + "'");
        EXPECT_EQ(otherListed.code, 1) << otherListed.output;
        EXPECT_TRUE(has(otherListed.output, other + " is not in snapshot " + snapshot)) << otherListed.output;

        d.writeFile("Docs/who.txt", "Docs changed by the user");
        d.writeFile("docs/who.txt", "docs changed by the user");
        // The other name is no share the snapshot can be restored into:
        // refused, naming both, and nothing written.
        CtlRun refused = ctl(d, "restore --snapshot " + snapshot + " " + other);
        EXPECT_EQ(refused.code, 1) << refused.output;
        EXPECT_TRUE(has(refused.output, other + " and " + share + " differ only in case")) << refused.output;
        EXPECT_EQ(portalprogram::slurp(upper), "Docs changed by the user");
        EXPECT_EQ(portalprogram::slurp(lower), "docs changed by the user");

        // Each share's own files, and only those, come back into it.
        ASSERT_EQ(unlink((d.storage() + "/" + share + "/only-" + share + ".txt").c_str()), 0);
        CtlRun restored = ctl(d, "restore --snapshot " + snapshot + " " + share);
        EXPECT_EQ(restored.code, 0) << restored.output;
        EXPECT_EQ(portalprogram::slurp(mine), share + " as backed up") << restored.output;
        EXPECT_EQ(portalprogram::slurp(theirs), other + " changed by the user") << restored.output;
        EXPECT_EQ(runchecks::entriesOf(d.storage() + "/" + share),
                  (std::set<std::string>{"only-" + share + ".txt", "who.txt"}))
            << restored.output;
        EXPECT_EQ(runchecks::entriesOf(d.storage() + "/" + other),
                  (std::set<std::string>{"only-" + other + ".txt", "who.txt"}));
    }
    runchecks::expectCleanExit(d);
}

TEST(ZylordShareNameCaseTest, AWholeRestoreLeavesOutAShareOfTheSnapshotThatDiffersFromTheShareHereOnlyInCase) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/Docs").c_str(), 0755), 0);
    writeFive(d, "Docs", "as backed up");
    writeFive(d, "docs", "as backed up");
    d.writeFile("media/kept.txt", "media as backed up");
    ASSERT_NO_FATAL_FAILURE(d.start());

    // The snapshot holds one of the two, the share here is the other.
    for (const std::string& backed : {std::string("docs"), std::string("Docs")}) {
        const std::string here = backed == "docs" ? "Docs" : "docs";
        SCOPED_TRACE(backed + " restored beside the share " + here);
        writeFive(d, backed, "as backed up");
        CtlRun set = ctl(d, std::string(kSetup) + " --dir media --dir " + backed);
        ASSERT_EQ(set.code, 0) << set.output;
        CtlRun backup = ctl(d, "backup --start --timeout 120");
        ASSERT_EQ(backup.code, 0) << backup.output;
        const std::string snapshot = d.newestSnapshot();
        set = ctl(d, std::string(kSetup) + " --dir media --dir " + here);
        ASSERT_EQ(set.code, 0) << set.output;
        backup = ctl(d, "backup --start --timeout 120");
        ASSERT_EQ(backup.code, 0) << backup.output;
        ASSERT_NE(d.newestSnapshot(), snapshot);
        const std::string shown = zylorctl::snapshotLine(ctl(d, "snapshots").output, snapshot);
        ASSERT_FALSE(shown.empty());
        const std::string time = shown.substr(shown.rfind(' ') + 1);

        writeFive(d, "Docs", "edited by the user");
        writeFive(d, "docs", "edited by the user");
        const std::map<std::string, std::string> upper = filesOf(d, "Docs"), lower = filesOf(d, "docs");
        ASSERT_EQ(upper.size(), 5u);
        ASSERT_EQ(lower.size(), 5u);
        struct Case {
            std::string snapshot;  // by id or by the time the listing shows
            const char* mode;
        };
        for (const Case& c : {Case{snapshot, "Overwrite"}, Case{"'" + time + "'", "KeepBoth"}}) {
            SCOPED_TRACE(c.snapshot + " " + c.mode);
            ASSERT_EQ(unlink((d.storage() + "/media/kept.txt").c_str()), 0);
            CtlRun r = ctl(d, "restore --snapshot " + c.snapshot + " --overwrite " + c.mode);
            // Ended, leaving out the share it could not place, named with why.
            EXPECT_EQ(r.code, 3) << r.output;
            EXPECT_FALSE(has(r.output, "Restore completed")) << r.output;
            EXPECT_TRUE(has(r.output, backed + " and " + here + " differ only in case")) << r.output;
            // Nothing of the one written into the other, beside or over
            // the user's edits; the rest of the snapshot back.
            EXPECT_EQ(filesOf(d, "Docs"), upper) << r.output;
            EXPECT_EQ(filesOf(d, "docs"), lower) << r.output;
            EXPECT_EQ(portalprogram::slurp(d.storage() + "/media/kept.txt"), "media as backed up") << r.output;
        }

        // The way out README gives: the snapshot's share selected, the
        // whole snapshot comes back, each share into its own folder.
        set = ctl(d, std::string(kSetup) + " --dir media --dir " + backed);
        ASSERT_EQ(set.code, 0) << set.output;
        CtlRun whole = ctl(d, "restore --snapshot " + snapshot);
        EXPECT_EQ(whole.code, 0) << whole.output;
        EXPECT_TRUE(has(whole.output, "Restore completed")) << whole.output;
        std::map<std::string, std::string> asBackedUp;
        for (int i = 0; i < 5; ++i)
            asBackedUp["f" + std::to_string(i) + ".txt"] = backed + " as backed up " + std::to_string(i);
        EXPECT_EQ(filesOf(d, backed), asBackedUp) << whole.output;
        EXPECT_EQ(filesOf(d, here), here == "Docs" ? upper : lower) << whole.output;
    }
    runchecks::expectCleanExit(d);
}
