// The whole daemon against the test portal program while folders of a share
// are renamed under the backup's scan, after it listed their names and
// before it reached them: none of them leaves the snapshot, under the old
// name or the new, and the next backup holds them under their new names.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;

TEST(ZylordRenamedUnderScanTest, FoldersRenamedAfterTheScanListedThemStayInTheSnapshot) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(0);
    const std::string albums = d.shares.path("media/albums");
    const std::vector<std::string> names = {"one", "two", "three", "four"};
    ASSERT_EQ(mkdir(albums.c_str(), 0755), 0);
    for (const std::string& name : names) {
        ASSERT_EQ(mkdir((albums + "/" + name).c_str(), 0755), 0);
        std::ofstream(albums + "/" + name + "/track.txt") << "the album " << name << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    ASSERT_EQ(d.lastSync("lastSyncRC"), "OK") << d.lastSync("lastSyncResult");

    // The scan has listed the albums and waits at the opening of the first
    // it reached; the others get new names meanwhile.
    FolderGate gate(albums);
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;
    const int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    std::string reached;
    for (int i = 0; i < 100 && reached.empty(); ++i) {
        const std::string held = gate.awaitHeld(kWait);
        ASSERT_NE(held, "") << d.daemon->output();
        for (const std::string& name : names)
            if (held == albums + "/" + name) reached = name;
        if (reached.empty()) gate.pass();
    }
    ASSERT_NE(reached, "");
    std::vector<std::string> renamed;
    for (const std::string& name : names) {
        if (name == reached) continue;
        ASSERT_EQ(rename((albums + "/" + name).c_str(), (albums + "/" + name + " renamed").c_str()), 0);
        renamed.push_back(name);
    }
    gate.openUp();
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    StoredSnapshot snapshot = d.stored(d.newest());
    for (const std::string& name : names)
        EXPECT_EQ(snapshot.entries.count("media/albums/" + name + "/track.txt"), 1u) << name;

    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    snapshot = d.stored(d.newest());
    EXPECT_EQ(snapshot.entries.count("media/albums/" + reached + "/track.txt"), 1u);
    for (const std::string& name : renamed) {
        EXPECT_EQ(snapshot.entries.count("media/albums/" + name + " renamed/track.txt"), 1u) << name;
        EXPECT_EQ(snapshot.entries.count("media/albums/" + name + "/track.txt"), 0u) << name;
    }
    expectCleanExit(d);
}
