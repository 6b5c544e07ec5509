// The whole daemon through zylorctl: a restore of a folder kept empty on
// purpose, of a folder that holds only empty folders and of a share always
// empty puts back what its snapshot holds and completes; a share a backup
// by hand stored empty while an older snapshot holds its files brings
// nothing back and says so.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

// The names in folder, "." and ".." and the daemon's ".zylor" aside,
// sorted; "(none)" when it is not a folder.
std::string namesIn(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return "(none)";
    std::set<std::string> names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != ".zylor") names.insert(name);
    }
    closedir(dir);
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

}  // namespace

TEST(ZylordRestoreEmptyFolderTest, FoldersKeptEmptyComeBackAndOnlyAShareStoredEmptyBringsNothing) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string storage = d.storage();
    for (const char* folder : {"docs/empty", "docs/outer", "docs/outer/inner", "spare", "media/photos"})
        ASSERT_EQ(mkdir((storage + "/" + folder).c_str(), 0755), 0) << folder;
    d.writeFile("docs/a.txt", "a document\n");
    for (int i = 0; i < 3; ++i) d.writeFile("media/photos/p" + std::to_string(i) + ".jpg", "photo\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    CtlRun backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    const std::string withPhotos = runchecks::newestSnapshot(d);
    ASSERT_NE(withPhotos, "");

    struct Case {
        const char* folder;
        bool removedFirst;
        const char* holds;  // what the folder holds once restored
    };
    const Case cases[] = {
        {"docs/empty", false, ""},       {"docs/empty", true, ""},
        {"docs/outer", false, "inner"},  {"docs/outer", true, "inner"},
        {"docs/outer/inner", true, ""},  {"spare", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.removedFirst ? ", removed first" : ", there"));
        const std::string path = storage + "/" + c.folder;
        if (c.removedFirst) {
            ASSERT_EQ(runchecks::shell("rm -rf '" + path + "'"), 0);
        }
        CtlRun r = ctl(d, std::string("restore --timeout 120 ") + c.folder);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
        EXPECT_FALSE(has(r.output, "nothing came back")) << r.output;
        EXPECT_EQ(namesIn(path), c.holds);
    }
    EXPECT_EQ(namesIn(storage + "/docs/outer/inner"), "");

    // The share emptied, stored so by a backup by hand: its restore from
    // that snapshot brings nothing back, and says where its files are.
    ASSERT_EQ(runchecks::shell("rm -rf '" + storage + "/media/photos'"), 0);
    backedUp = ctl(d, "backup --start --timeout 120");
    ASSERT_EQ(backedUp.code, 0) << backedUp.output;
    CtlRun r = ctl(d, "restore --timeout 120 media");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Restore failed: nothing came back: media is empty in snapshot")) << r.output;
    // The snapshot that holds them is named, with the restore that brings
    // them back, and that restore does.
    const std::string way = "zylorctl restore --snapshot " + withPhotos + " media";
    EXPECT_TRUE(has(r.output, "; snapshot " + withPhotos + " of ")) << r.output;
    EXPECT_TRUE(has(r.output, " holds the files of media (" + way + ")")) << r.output;
    CtlRun back = ctl(d, way.substr(std::string("zylorctl ").size()) + " --timeout 120");
    EXPECT_EQ(back.code, 0) << back.output;
    EXPECT_EQ(namesIn(storage + "/media/photos"), "p0.jpg p1.jpg p2.jpg");
    runchecks::expectCleanExit(d);
}
