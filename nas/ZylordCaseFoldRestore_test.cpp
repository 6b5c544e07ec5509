// A restore through zylorctl against the whole daemon onto a share whose
// disk was replaced by a volume that folds case (an exFAT image on a loop
// device, mounted with the project's exfat-fuse). The
// snapshot, taken on a volume that keeps case, holds names the new volume
// takes for one ("README" and "Readme"): no file of the snapshot may be
// lost to its twin. Overwrite and skip put the second of each pair beside
// the first under keep both's time-stamped name, name both and why, and
// exit 3; keep both brings everything back as before. Folders the volume
// takes for one ("Dir" and "dir"), and a file and a folder it takes for one
// ("readme" and "README"), are kept apart the same way.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/tests/LoopDisk.h"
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

// The files below folder (the daemon's .zylor left out) by their content.
std::multiset<std::string> contents(const std::string& folder) {
    std::multiset<std::string> found;
    for (const std::string& name : runchecks::entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& c : contents(path)) found.insert(name + ": " + c);
        } else {
            found.insert(portalprogram::slurp(path));
        }
    }
    return found;
}

// Every file's content below folder, wherever it went.
std::multiset<std::string> anywhere(const std::string& folder) {
    std::multiset<std::string> found;
    for (const std::string& c : contents(folder)) found.insert(c.substr(c.rfind(": ") == std::string::npos ? 0 : c.rfind(": ") + 2));
    return found;
}

// Whether out names one and other (of the share docs) as twins; which of
// the two comes first is the listing's: either order.
bool namesTwins(const std::string& out, const std::string& one, const std::string& other) {
    const std::string why = " are one name on this volume";
    return has(out, "docs/" + one + " and docs/" + other + why) || has(out, "docs/" + other + " and docs/" + one + why);
}

// Everything of the share docs removed but the daemon's .zylor. The kernel
// keeps the names a FUSE volume answered for a second: one that reached an
// entry under another case ("dir" for "Dir") may still stand for it once
// removed, and make a restore take it for a twin's. Waits until none of
// names (top-level names of the snapshot) stands.
void emptyShare(const std::string& docs, const std::set<std::string>& names) {
    runchecks::shell("find '" + docs + "' -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +");
    for (int round = 0; round < 400; ++round) {
        bool gone = true;
        struct stat st;
        for (const std::string& name : names) gone = gone && lstat((docs + "/" + name).c_str(), &st) != 0;
        if (gone) return;
        usleep(25 * 1000);
    }
    ADD_FAILURE() << "names still stand in " << docs;
}

// Each file (path below the share docs, content) written, with the folders
// it needs, and backed up; snapshot set to the snapshot taken.
void backUp(CliBackupDaemon& d, const std::map<std::string, std::string>& files, std::string& snapshot) {
    const std::string docs = d.storage() + "/docs";
    for (const auto& f : files) {
        ASSERT_EQ(runchecks::shell("mkdir -p \"$(dirname '" + docs + "/" + f.first + "')\""), 0);
        d.writeFile("docs/" + f.first, f.second);
    }
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const auto backedUp = runchecks::backup(d);
    ASSERT_EQ(backedUp.rc, "OK") << backedUp.message;
    snapshot = d.newestSnapshot();
    ASSERT_FALSE(snapshot.empty());
}

// The zylorctl command that restores snapshot into the share docs; mode ""
// for the default, overwrite.
std::string restoreCommand(const std::string& snapshot, const char* mode) {
    return "restore --snapshot " + snapshot + (*mode ? std::string(" --overwrite ") + mode : "") + " docs";
}

// The daemon stopped, the share docs's disk replaced by an empty exFAT
// volume, the daemon started again with its retries held. False (the
// test skipped) where no such disk can be mounted.
bool ontoFoldingVolume(CliBackupDaemon& d, TempDir& image, std::unique_ptr<cloudtest::LoopDisk>& volume) {
    const std::string docs = d.storage() + "/docs";
    EXPECT_EQ(d.stop(), 0) << d.daemon->output();
    // A FUSE driver mounts on an empty folder only.
    EXPECT_EQ(runchecks::shell("rm -rf '" + docs + "'/* '" + docs + "'/.zylor"), 0);
    volume = std::make_unique<cloudtest::LoopDisk>(image.path() + "/usb.img", docs, 32, cloudtest::LoopDisk::EXFAT);
    if (!volume->mounted()) return false;
    d.writeFile("docs/probe", "x");
    EXPECT_EQ(portalprogram::slurp(docs + "/PROBE"), "x") << "the volume keeps case";
    EXPECT_EQ(unlink((docs + "/probe").c_str()), 0);
    d.start();
    d.holdRetries();
    return true;
}

}  // namespace

TEST(ZylordCaseFoldRestoreTest, NamesTheVolumeTakesForOneAllComeBack) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    // Pairs of names that a case-folding volume takes for one, in the
    // share and in a folder made by the restore.
    const std::map<std::string, std::string> files = {
        {"README", "upper\n"},      {"Readme", "mixed\n"},           {"Photo.JPG", "photo one\n"},
        {"photo.jpg", "photo two\n"}, {"other.txt", "alone\n"},     {"sub/Notes.txt", "notes one\n"},
        {"sub/notes.TXT", "notes two\n"},
        // Armenian capital and small ayb: a script the twin key leaves as is.
        {"\xD4\xB1.txt", "ayb one\n"}, {"\xD5\xA1.txt", "ayb two\n"}};
    std::multiset<std::string> asBackedUp;
    for (const auto& f : files) asBackedUp.insert((f.first.compare(0, 4, "sub/") == 0 ? "sub: " : "") + f.second);
    std::string snapshot;
    ASSERT_NO_FATAL_FAILURE(backUp(d, files, snapshot));

    // The share's disk replaced by one that folds case, as the daemon
    // starts again.
    TempDir image("exfat");
    std::unique_ptr<cloudtest::LoopDisk> volume;
    if (!ontoFoldingVolume(d, image, volume)) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* mode;  // "" for the default, overwrite
        int code;
        bool told;  // the twins named with why (keep both as well: nothing lost, but put beside)
    };
    const Case cases[] = {{"", 3, true}, {"Skip", 3, true}, {"KeepBoth", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.mode ? c.mode : "Overwrite");
        std::set<std::string> tops;
        for (const auto& f : files) tops.insert(f.first.substr(0, f.first.find('/')));
        emptyShare(docs, tops);
        CtlRun r = ctl(d, restoreCommand(snapshot, c.mode));
        EXPECT_EQ(r.code, c.code) << r.output;
        // Every file of the snapshot is there, once, whole.
        EXPECT_EQ(contents(docs), asBackedUp) << r.output;
        EXPECT_EQ(portalprogram::slurp(docs + "/other.txt"), "alone\n");
        EXPECT_EQ(has(r.output, "Restore completed"), c.code == 0) << r.output;
        if (c.told) {
            for (const char* pair : {"docs/README and docs/Readme are one name on this volume: docs/Readme put as "
                                     "docs/Readme",
                                     "docs/Photo.JPG and docs/photo.jpg are one name on this volume",
                                     "docs/sub/Notes.txt and docs/sub/notes.TXT are one name on this volume",
                                     "docs/\xD4\xB1.txt and docs/\xD5\xA1.txt are one name on this volume"}) {
                EXPECT_TRUE(has(r.output, pair)) << pair << "\n" << r.output;
            }
        }
    }
    runchecks::expectCleanExit(d);
}

// Folders the volume takes for one never merge, in overwrite or skip: the
// second is made beside with all below it, and named; nor does a file
// replace, or pass over, a folder of a name the volume takes for its own,
// or the other way round (both orders: an upper-case name lists first). Keep both merges the folders, as ever, and
// brings every file back.
TEST(ZylordCaseFoldRestoreTest, TwinFoldersAndAFileTwinOfAFolderAllComeBack) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    const std::map<std::string, std::string> files = {
        {"Dir/a", "upper a\n"},        {"Dir/only", "upper only\n"}, {"dir/a", "lower a\n"},
        {"dir/sub/b", "lower deep\n"}, {"readme", "readme file\n"},  {"README/inside", "in the folder\n"},
        {"Notes", "notes file\n"},     {"notes/inside", "in notes\n"}, {"other.txt", "alone\n"},
        // Armenian capital and small ayb: a script the twin key leaves as is.
        {"\xD4\xB1/x", "ayb upper\n"},   {"\xD5\xA1/x", "ayb lower\n"}};
    std::multiset<std::string> asBackedUp;
    for (const auto& f : files) asBackedUp.insert(f.second);
    std::string snapshot;
    ASSERT_NO_FATAL_FAILURE(backUp(d, files, snapshot));

    TempDir image("exfat");
    std::unique_ptr<cloudtest::LoopDisk> volume;
    if (!ontoFoldingVolume(d, image, volume)) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* mode;  // "" for the default, overwrite
        int code;
    };
    const Case cases[] = {{"", 3}, {"Skip", 3}, {"KeepBoth", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.mode ? c.mode : "Overwrite");
        std::set<std::string> tops;
        for (const auto& f : files) tops.insert(f.first.substr(0, f.first.find('/')));
        emptyShare(docs, tops);
        CtlRun r = ctl(d, restoreCommand(snapshot, c.mode));
        EXPECT_EQ(r.code, c.code) << r.output;
        // Every file of the snapshot is there, once, whole.
        EXPECT_EQ(anywhere(docs), asBackedUp) << r.output;
        EXPECT_EQ(portalprogram::slurp(docs + "/other.txt"), "alone\n");
        EXPECT_EQ(has(r.output, "Restore completed"), c.code == 0) << r.output;
        if (c.code == 0) continue;
        EXPECT_TRUE(namesTwins(r.output, "Dir", "dir")) << r.output;
        EXPECT_TRUE(namesTwins(r.output, "readme", "README")) << r.output;
        EXPECT_TRUE(namesTwins(r.output, "Notes", "notes")) << r.output;
        EXPECT_TRUE(namesTwins(r.output, "\xD4\xB1", "\xD5\xA1")) << r.output;
        // The folder of each name holds its own subtree, whichever went beside.
        const std::multiset<std::string> placed = contents(docs);
        const std::string tail = ": lower a\n";
        std::string lowerA = "(none)";
        for (const std::string& p : placed)
            if (p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
                lowerA = p.substr(0, p.size() - tail.size());
        EXPECT_EQ(placed.count(lowerA + ": sub: lower deep\n"), 1u) << r.output;
        EXPECT_EQ(placed.count(lowerA + ": upper a\n"), 0u) << r.output;
    }
    runchecks::expectCleanExit(d);
}

// The listing gives a folder's entries in byte order, each subfolder's
// entries right after it: a folder whose name sorts between two twins
// ("Photo.JPG" < "Photos/" < "photo.jpg") brings its whole subtree between
// them. Such twins are found all the same, at two levels, among many
// files, for files, folders and a file twin of a folder: in overwrite and
// skip each content comes back once and each pair is named; keep both
// brings everything back.
TEST(ZylordCaseFoldRestoreTest, TwinsWithFoldersBetweenThemAllComeBack) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    std::vector<std::string> files = {
        "tw/Photo.JPG", "tw/Photos/a.jpg", "tw/photo.jpg", "tw/Notes.txt", "tw/Projects/plan.txt", "tw/notes.txt",
        "tw/Projects/Data.csv", "tw/Projects/Datasets/d.csv", "tw/Projects/data.csv",
        // Twin folders, and a file twin of a folder, with a folder between.
        "tw/Lib/x", "tw/Libs/y", "tw/lib/z", "tw/Log", "tw/Logs/q", "tw/log/inside"};
    for (int i = 0; i < 150; ++i) {
        files.push_back("tw/Photos/p" + std::to_string(i) + ".jpg");
        files.push_back("tw/Projects/Datasets/s" + std::to_string(i) + ".csv");
    }
    // Each file's content is its own path: where it went tells nothing.
    std::map<std::string, std::string> withContent;
    std::multiset<std::string> asBackedUp;
    for (const std::string& f : files) {
        withContent[f] = f + "\n";
        asBackedUp.insert(f + "\n");
    }
    std::string snapshot;
    ASSERT_NO_FATAL_FAILURE(backUp(d, withContent, snapshot));

    TempDir image("exfat");
    std::unique_ptr<cloudtest::LoopDisk> volume;
    if (!ontoFoldingVolume(d, image, volume)) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_FALSE(HasFailure());

    struct Case {
        const char* mode;  // "" for the default, overwrite
        int code;
    };
    const Case cases[] = {{"", 3}, {"Skip", 3}, {"KeepBoth", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.mode ? c.mode : "Overwrite");
        emptyShare(docs, {"tw"});
        CtlRun r = ctl(d, restoreCommand(snapshot, c.mode));
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_EQ(anywhere(docs), asBackedUp) << r.output;
        EXPECT_EQ(has(r.output, "Restore completed"), c.code == 0) << r.output;
        if (c.code == 0) continue;
        for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
                 {"tw/Photo.JPG", "tw/photo.jpg"},
                 {"tw/Notes.txt", "tw/notes.txt"},
                 {"tw/Projects/Data.csv", "tw/Projects/data.csv"},
                 {"tw/Lib", "tw/lib"},
                 {"tw/Log", "tw/log"}}) {
            EXPECT_TRUE(namesTwins(r.output, pair.first, pair.second)) << pair.first << "\n" << r.output;
        }
    }
    runchecks::expectCleanExit(d);
}

// A FUSE volume keeps each name's look for a second: once the restore has
// replaced the first of two twins, the other name still shows what stood
// there before. Restored again over the user's edits of the first of each
// pair, in overwrite, every content of the snapshot comes back, and each
// pair is named: the second is never taken for the user's copy of the first.
TEST(ZylordCaseFoldRestoreTest, TwinsAreFoundOverTheUsersEditsOfTheFirst) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    const std::map<std::string, std::string> files = {
        {"README", "upper\n"},         {"Readme", "mixed\n"},       {"Photo.JPG", "photo one\n"},
        {"photo.jpg", "photo two\n"},  {"Dir/a", "upper a\n"},      {"dir/a", "lower a\n"},
        {"dir/x/y", "lower deep\n"}, {"other.txt", "alone\n"},
        // Armenian capital and small ayb: told apart by what stands there.
        {"\xD4\xB1.txt", "ayb one\n"}, {"\xD5\xA1.txt", "ayb two\n"},
        {"\xD4\xB1/x", "ayb upper\n"}, {"\xD5\xA1/x", "ayb lower\n"}};
    std::set<std::string> asBackedUp;
    for (const auto& f : files) asBackedUp.insert(f.second);
    std::string snapshot;
    ASSERT_NO_FATAL_FAILURE(backUp(d, files, snapshot));

    TempDir image("exfat");
    std::unique_ptr<cloudtest::LoopDisk> volume;
    if (!ontoFoldingVolume(d, image, volume)) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    ASSERT_FALSE(HasFailure());

    CtlRun first = ctl(d, "restore --snapshot " + snapshot + " docs");
    ASSERT_EQ(first.code, 3) << first.output;
    for (const char* edited : {"README", "Photo.JPG", "Dir/a", "\xD4\xB1.txt", "\xD4\xB1/x"})
        d.writeFile(std::string("docs/") + edited, "edited\n");
    CtlRun again = ctl(d, "restore --snapshot " + snapshot + " docs");
    EXPECT_EQ(again.code, 3) << again.output;
    const std::multiset<std::string> found = anywhere(docs);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), asBackedUp) << again.output;
    EXPECT_TRUE(namesTwins(again.output, "README", "Readme")) << again.output;
    EXPECT_TRUE(namesTwins(again.output, "Photo.JPG", "photo.jpg")) << again.output;
    EXPECT_TRUE(namesTwins(again.output, "Dir", "dir")) << again.output;
    EXPECT_TRUE(namesTwins(again.output, "\xD4\xB1.txt", "\xD5\xA1.txt")) << again.output;
    EXPECT_TRUE(namesTwins(again.output, "\xD4\xB1", "\xD5\xA1")) << again.output;
    runchecks::expectCleanExit(d);
}
