// The whole daemon on a tree made like a real one, through its local API
// against the test portal program: some three thousand files in nested folders,
// links of every kind (absolute, relative, dangling, out of the share, to
// folders), empty folders and files, set-user-id and private modes, UTF-8
// and blank names, a hard-linked pair; the other share holds large files
// (random, text-like, sparse) and more of every kind. Each snapshot,
// restored whole into emptied shares, gives back every entry with its type,
// mode, owner, size, time, link target and content, a sparse file sparse; a
// restore that skips or keeps both leaves what the user changed and brings
// back what is gone; a selection that names what the snapshot lacks says so.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "nas/tests/TwoShareFixture.h"
#include "testsupport/NetNamespace.h"

using namespace wholetest;
using cloudtest::keepsHoles;
using cloudtest::linkText;

namespace {

const time_t kTime = 1500000000;  // 2017-07-14, before any run
const int kFolders = 48;
const int kPerFolder = 64;
const int kFiles = kFolders * kPerFolder;
// Chunks of exactly this size (every position past it is a boundary), so
// that a file of kTwoMapsSize spans two maps.
const int kChunkSize = 1024;
const size_t kTwoMapsSize = 10500 * kChunkSize + 333;

// Builds the tree below root, entry by entry with a time of its own.
class RealTree {
public:
    explicit RealTree(std::string root) : mRoot(std::move(root)) {}

    void build() {
        dir("tree", 0755);
        for (int d = 0; d < kFolders; ++d) {
            std::string folder = "tree/d" + two(d);
            dir(folder, d % 5 == 4 ? 0700 : 0755);
            if (d % 3 == 0) {
                dir(folder + "/sub", 0750);
                dir(folder + "/sub/deeper", 0755);
                file(folder + "/sub/deeper/leaf.txt", 300 + d, 0644);
            }
            for (int f = 0; f < kPerFolder; ++f) {
                int n = d * kPerFolder + f;
                file(inFolder(n), n % 13 == 0 ? 0 : (n * 37) % 1500 + 1, n % 7 == 0 ? 0600 : n % 11 == 0 ? 0755 : 0644);
            }
            // Links as a system's share has them: to a sibling, to an
            // absolute path out of the share, one that leads nowhere.
            link(folder + "/latest", "f0000-" + two(d));
            link(folder + "/manual", "/usr/share/man/man1/ls." + std::to_string(d) + ".gz");
        }
        dir("tree/empty", 0755);
        dir("tree/d05/empty inside", 0700);
        file("tree/empty file", 0, 0644);
        file("tree/setuid tool", 2000, 04755);
        file("tree/private", 10, 0600);
        file("tree/ Zürich – 東京 ✓.txt", 500, 0644);
        file("tree/two  blanks and trailing ", 40, 0644);
        link("tree/abs-in", mRoot + "/" + inFolder(1));
        link("tree/abs-out", "/etc/passwd");
        link("tree/rel", "../" + inFolder(kPerFolder + 2));
        link("tree/rel-up-out", "../../../../outside/file");
        link("tree/dangling", "no/such/thing");
        link("tree/to-folder", "d02");
        link("tree/abs-folder-out", "/usr/share");
        link("tree/d03/parent", "..");
        hardLink(inFolder(3), "tree/hard twin");
        file("tree/two maps.bin", kTwoMapsSize, 0644);
        if (geteuid() == 0) {
            file("tree/owned", 7, 0640);
            if (lchown(path("tree/owned").c_str(), 1234, 2345) != 0) ok = false;
            link("tree/owned link", "owned");
            if (lchown(path("tree/owned link").c_str(), 4321, 5432) != 0) ok = false;
        }
        // Folders last: making their entries moved their times.
        stampFolders();
    }

    // A second state: files changed, gone and new, a mode changed, a file
    // become a link, a link become a folder.
    void change() {
        for (int n = 0; n < kFiles; n += 53) file(inFolder(n), 900 + n % 97, 0644);
        for (int n = 7; n < kFiles; n += 131) {
            if (unlink(path(inFolder(n)).c_str()) != 0) ok = false;
        }
        dir("tree/new folder", 0755);
        for (int i = 0; i < 30; ++i) file("tree/new folder/n" + two(i), 100 + i, 0644);
        link("tree/new folder/back", "/etc/hostname");
        if (chmod(path("tree/private").c_str(), 0640) != 0) ok = false;
        stamp("tree/private", 0);
        const int becomesLink = 4 * kPerFolder + 1;
        if (unlink(path(inFolder(becomesLink)).c_str()) != 0) ok = false;
        link(inFolder(becomesLink), fileName(becomesLink + 1));
        if (unlink(path("tree/dangling").c_str()) != 0) ok = false;
        dir("tree/dangling", 0711);
        file(inFolder(2), 300000, 0640);
        stampFolders();
    }

    std::string path(const std::string& name) const { return mRoot + "/" + name; }
    bool ok = true;

    // File n of the tree, in its folder.
    static std::string inFolder(int n) { return "tree/d" + two(n / kPerFolder) + "/" + fileName(n); }

private:
    static std::string two(int n) {
        char text[12];
        snprintf(text, sizeof(text), "%02d", n);
        return text;
    }
    static std::string fileName(int n) {
        char text[32];
        snprintf(text, sizeof(text), "f%04d-%02d", n, n / kPerFolder);
        std::string name = text;
        // Some names of other kinds among them.
        if (n % 17 == 5) name += " with blanks.txt";
        if (n % 19 == 3) name += " – ünïcödé 名前";
        if (n % 23 == 1) name += ".tar.gz";
        return name;
    }

    void dir(const std::string& name, mode_t mode) {
        if (mkdir(path(name).c_str(), mode) != 0 || chmod(path(name).c_str(), mode) != 0) ok = false;
        mDirs.push_back(name);
    }
    void file(const std::string& name, size_t size, mode_t mode) {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << cloudtest::randomBytes(size, static_cast<unsigned>(++mSeed));
        out.close();
        if (!out || chmod(path(name).c_str(), mode) != 0) ok = false;
        stamp(name, 0);
    }
    void link(const std::string& name, const std::string& target) {
        if (symlink(target.c_str(), path(name).c_str()) != 0) ok = false;
        stamp(name, 0);
    }
    void hardLink(const std::string& existing, const std::string& name) {
        if (::link(path(existing).c_str(), path(name).c_str()) != 0) ok = false;
    }
    void stamp(const std::string& name, int extra) {
        ++mStamp;
        timeval times[2] = {{kTime + mStamp + extra, 0}, {kTime + mStamp + extra, 0}};
        if (lutimes(path(name).c_str(), times) != 0) ok = false;
    }
    void stampFolders() {
        for (auto it = mDirs.rbegin(); it != mDirs.rend(); ++it) stamp(*it, 0);
    }

    std::string mRoot;
    std::vector<std::string> mDirs;
    int mSeed = 100;
    long mStamp = 0;
};

// Every entry of a share but the backup's own ".zylor": path, type, mode,
// owner and whole-second time; the size of files and links and the target
// of links; then the digest of every file's content. Sorted, one line each.
std::string describe(const std::string& share) {
    return cloudtest::runCommand(
        "cd '" + share + "' && { find . -name .zylor -prune -o -type d -printf '%p|%y|%m|%U|%G|%T@\\n' -o "
        "-printf '%p|%y|%m|%U|%G|%s|%l|%T@\\n' | sed 's/[.][0-9]*$//' | sort; "
        "find . -name .zylor -prune -o -type f -print0 | sort -z | xargs -0 md5sum; }");
}

// The lines of was that now lacks ("-") and of now that was lacks ("+"),
// at most 20 of them: empty when both hold the same lines.
std::string changes(const std::string& was, const std::string& now) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out.insert(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    std::multiset<std::string> a = lines(was), b = lines(now);
    std::vector<std::string> gone, added;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    std::string out;
    int shown = 0;
    for (const std::string& l : gone)
        if (shown++ < 20) out += "- " + l + "\n";
    for (const std::string& l : added)
        if (shown++ < 20) out += "+ " + l + "\n";
    if (shown > 20) out += std::to_string(shown - 20) + " more\n";
    return out;
}

// The shares emptied, but for the backup's own folder.
void emptyShares(const std::string& storage) {
    for (const char* share : {"docs", "media"}) {
        ASSERT_EQ(std::system(("find '" + storage + "/" + share +
                               "' -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +")
                                  .c_str()),
                  0);
    }
}

// Restores snapshot whole into the emptied shares and compares them with
// what they held when it was taken.
void expectRestoredWhole(WholeDaemon& d, const std::string& snapshot, const std::string& docs,
                         const std::string& media) {
    const std::string storage = d.dirs.root() + "/storage";
    emptyShares(storage);
    EXPECT_EQ(d.restore(snapshot, "Overwrite"), "Completed") << d.daemon->output();
    EXPECT_EQ(changes(docs, describe(storage + "/docs")), "");
    EXPECT_EQ(changes(media, describe(storage + "/media")), "");
    // Its few bytes and holes around them, where the file system keeps holes.
    if (keepsHoles(storage)) {
        struct stat st;
        ASSERT_EQ(stat((storage + "/docs/sparse.img").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 64 * 1024);
    }
}

// The lines of text that mention none of names.
std::string unrelated(const std::string& text, const std::vector<std::string>& names) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        bool related = false;
        for (const std::string& n : names) related = related || line.find(n) != std::string::npos;
        if (!related) out += line + "\n";
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(ZylordWholeTreeTest, EachSnapshotOfARealTreeComesBackWhole) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(0);
    const std::string storage = d.dirs.root() + "/storage";
    RealTree tree(storage + "/media");
    tree.build();
    ASSERT_TRUE(tree.ok);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    // Chunks of one size: a file of kTwoMapsSize needs two maps.
    ASSERT_EQ(d.c().call(1, "/config/backup/minBlockSize", "<val>" + std::to_string(kChunkSize) + "</val>").code, 200);
    ASSERT_EQ(d.c().call(1, "/config/backup/boundaryMask", "<val>0</val>").code, 200);
    ASSERT_TRUE(d.awaitReady()) << d.daemon->output();

    const std::string docs1 = describe(storage + "/docs"), media1 = describe(storage + "/media");
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    // The chunks of one size: the file of two maps alone holds more than
    // the rest of both shares in chunks of the usual sizes.
    EXPECT_GT(d.storedChunks().first, static_cast<int>(kTwoMapsSize / kChunkSize));
    std::vector<std::string> snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    {
        SCOPED_TRACE("first snapshot");
        expectRestoredWhole(d, snapshots[0], docs1, media1);
    }

    // Changed, backed up again: the second snapshot comes back as it was.
    tree.change();
    ASSERT_TRUE(tree.ok);
    const std::string media2 = describe(storage + "/media");
    ASSERT_NE(media2, media1);
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    EXPECT_EQ(item(get(d.c(), "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    std::string second = std::stoll(snapshots[0]) > std::stoll(snapshots[1]) ? snapshots[0] : snapshots[1];
    {
        SCOPED_TRACE("second snapshot");
        expectRestoredWhole(d, second, docs1, media2);
    }

    // What the user changed since: a file edited, a link pointed elsewhere,
    // a file deleted. Skip leaves the first two and brings the third back;
    // keep both puts the snapshot's version beside each changed one, and a
    // second time beside those under names of their own.
    {
        SCOPED_TRACE("skip and keep both");
        const std::string edited = RealTree::inFolder(10), gone = RealTree::inFolder(2 * kPerFolder + 3);
        const std::string linked = "tree/d01/latest";
        const std::string was = portalprogram::slurp(tree.path(edited));
        const std::string pointed = linkText(tree.path(linked));
        ASSERT_FALSE(was.empty());
        {
            std::ofstream out(tree.path(edited), std::ios::binary | std::ios::trunc);
            out << "the user's edit";
        }
        ASSERT_EQ(unlink(tree.path(gone).c_str()), 0);
        ASSERT_EQ(unlink(tree.path(linked).c_str()), 0);
        ASSERT_EQ(symlink("the user's target", tree.path(linked).c_str()), 0);
        const std::vector<std::string> changed = {RealTree::inFolder(10).substr(9), "latest", "d00|", "d01|"};

        EXPECT_EQ(d.restore(second, "Skip"), "Completed") << d.daemon->output();
        EXPECT_EQ(portalprogram::slurp(tree.path(edited)), "the user's edit");
        EXPECT_EQ(linkText(tree.path(linked)), "the user's target");
        EXPECT_EQ(changes(unrelated(media2, changed), unrelated(describe(storage + "/media"), changed)), "");

        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("keep both, round " + std::to_string(round));
            EXPECT_EQ(d.restore(second, "KeepBoth"), "Completed") << d.daemon->output();
            EXPECT_EQ(portalprogram::slurp(tree.path(edited)), "the user's edit");
            EXPECT_EQ(linkText(tree.path(linked)), "the user's target");
            std::string beside = cloudtest::runCommand("cd '" + tree.path("tree/d00") + "' && ls -A | grep -c '^" +
                                                       RealTree::inFolder(10).substr(9) + "'");
            EXPECT_EQ(beside, std::to_string(1 + round));
            EXPECT_EQ(cloudtest::runCommand("cd '" + tree.path("tree/d01") + "' && ls -A | grep -c '^latest'"),
                      std::to_string(1 + round));
            EXPECT_EQ(changes(unrelated(media2, changed), unrelated(describe(storage + "/media"), changed)), "");
        }
        // Each copy beside holds the snapshot's version.
        std::string copies = cloudtest::runCommand("cd '" + tree.path("tree/d00") + "' && ls -A | grep '^" +
                                                   RealTree::inFolder(10).substr(9) + ".'");
        for (size_t at = 0; at < copies.size();) {
            size_t end = copies.find('\n', at);
            if (end == std::string::npos) end = copies.size();
            EXPECT_EQ(portalprogram::slurp(tree.path("tree/d00/" + copies.substr(at, end - at))), was);
            at = end + 1;
        }
        EXPECT_EQ(cloudtest::runCommand("cd '" + tree.path("tree/d01") + "' && find . -name 'latest?*' -printf '%l\\n' | sort -u"),
                  pointed);
    }

    // An overwrite where a folder holding the user's own file stands in a
    // file's place: the folder stays where it is, that file fails with the
    // reason, and so does the restore; everything else comes back.
    {
        SCOPED_TRACE("a folder in a file's place");
        const std::string inTheWay = RealTree::inFolder(20);
        ASSERT_EQ(unlink(tree.path(inTheWay).c_str()), 0);
        ASSERT_EQ(mkdir(tree.path(inTheWay).c_str(), 0755), 0);
        std::ofstream(tree.path(inTheWay + "/mine")) << "the user's own";
        ASSERT_EQ(unlink(tree.path(RealTree::inFolder(21)).c_str()), 0);
        EXPECT_EQ(d.restore(second, "Overwrite"), "Failed");
        EXPECT_EQ(portalprogram::slurp(tree.path(inTheWay + "/mine")), "the user's own");
        EXPECT_EQ(portalprogram::slurp(tree.path(RealTree::inFolder(21))).size(), 21u * 37 % 1500 + 1);
        std::vector<DataSet> files = d.events("FileTransferFailedLog");
        ASSERT_FALSE(files.empty());
        std::string said = DataSet::toXML(files.back());
        EXPECT_NE(said.find("a folder stands in its place"), std::string::npos) << said;
        EXPECT_EQ(d.events("BackupFailedLog").size(), 1u);
        EXPECT_EQ(cloudtest::runCommand("find '" + storage + "' -path '*/.zylor/*' -name '*.backup' | wc -l"), "0");
    }
    expectCleanExit(d);
}

// A folder the snapshot does not hold fails the restore with its name; a
// folder beside it that the snapshot holds is restored all the same.
TEST(ZylordWholeTreeTest, RestoreOfAFolderTheSnapshotLacksSaysSo) {
    ZYLOR_IN_NET_NAMESPACE();
    WholeDaemon d(3);
    ASSERT_NO_FATAL_FAILURE(d.startAttached());
    ASSERT_TRUE(d.backupNow()) << d.daemon->output();
    std::vector<std::string> snapshots = d.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string storage = d.dirs.root() + "/storage";

    EXPECT_EQ(d.restore(snapshots[0], "Overwrite", {"docs/no such folder"}), "Failed");
    std::vector<DataSet> failed = d.events("BackupFailedLog");
    ASSERT_EQ(failed.size(), 1u);
    std::string said = DataSet::toXML(failed.back());
    EXPECT_NE(said.find("not in the snapshot: docs/no such folder"), std::string::npos) << said;

    ASSERT_EQ(unlink((storage + "/media/small/f0001.dat").c_str()), 0);
    EXPECT_EQ(d.restore(snapshots[0], "Overwrite", {"docs/modes/gone", "media/small"}), "Failed");
    failed = d.events("BackupFailedLog");
    ASSERT_EQ(failed.size(), 2u);
    said = DataSet::toXML(failed.back());
    EXPECT_NE(said.find("not in the snapshot: docs/modes/gone"), std::string::npos) << said;
    EXPECT_EQ(said.find("media"), std::string::npos) << said;
    EXPECT_EQ(portalprogram::slurp(storage + "/media/small/f0001.dat"), "small 1\n");

    // What the snapshot holds completes.
    EXPECT_EQ(d.restore(snapshots[0], "Overwrite", {"docs/modes", "media/small"}), "Completed");
    expectCleanExit(d);
}
