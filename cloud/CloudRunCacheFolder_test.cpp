// Restores through the cloud engine where a share has no usable cache, or
// is no longer on the device: its entries are counted failed and reported
// once, with the share and why; the other share is restored.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cloud/CloudCache.h"
#include "cloud/tests/CloudRunFixture.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;

class CacheFolderRestoreTest : public CloudRunFixture {
protected:
    // A backup of both shares; its snapshot.
    std::string backUp() {
        writeFile("docs/a.txt", "docs a\n");
        writeFile("media/clip", std::string(70000, 'c'));
        writeFile("media/sub/b.txt", "media b\n");
        startDevice();
        RunProgress prog;
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        return r.snapshot;
    }
    void writeFile(const std::string& name, const std::string& data) {
        std::string path = storage + "/" + name;
        ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        std::ofstream(path, std::ios::binary) << data;
    }
    // The snapshot's entries of share, the share's own among them.
    int entriesOf(const std::string& share, const std::string& snapshot) {
        int n = 0;
        for (const testportal::CloudEntry& e : store.entries(store.folderId(folderName), snapshot)) {
            std::string full = e.fullName();
            n += full == share || full.compare(0, share.size() + 1, share + "/") == 0;
        }
        return n;
    }
};

TEST_F(CacheFolderRestoreTest, EntriesOfAShareWhoseCacheFolderIsALinkOrAFileFailTheRestore) {
    struct Case {
        const char* what;
        const char* setup;  // shell, in media
        const char* why;
    };
    const Case cases[] = {
        {"a link", "rm -rf .zylor && mkdir -p ../../elsewhere && ln -s ../../elsewhere .zylor",
         "is a symbolic link: refused"},
        {"a file", "rm -rf .zylor && echo x > .zylor", "is no folder: refused"},
    };
    const std::string snapshot = backUp();
    ASSERT_FALSE(snapshot.empty());
    const int media = entriesOf("media", snapshot);
    ASSERT_EQ(media, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("cd '" + sharePath("media") + "' && " + c.setup).c_str()), 0);
        ASSERT_EQ(std::system(("rm -rf '" + sharePath("docs") + "/a.txt' '" + sharePath("media") + "/sub'").c_str()),
                  0);
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, media);
        ASSERT_EQ(prog.endedWith(RS_SYNC_FAILED), 1);
        const RunProgress::Ended& said = prog.ended.back();
        EXPECT_EQ(said.name, "media");
        EXPECT_EQ(said.path, "");
        EXPECT_EQ(said.msg, std::to_string(media) + " entries not restored: The share media has no usable cache: "
                                "The folder " + sharePath("media") + "/.zylor " + c.why);
        struct stat st;
        EXPECT_EQ(stat((sharePath("docs") + "/a.txt").c_str(), &st), 0);
        EXPECT_NE(lstat((sharePath("media") + "/sub").c_str(), &st), 0);
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + root.path() + "/elsewhere' 2>/dev/null)\"").c_str()), 0);
    }
}

// A cache row of a share the run does not hold is counted failed with why,
// not passed over.
TEST_F(CacheFolderRestoreTest, ARowOfAShareNotInTheRunFailsTheRestore) {
    const std::string snapshot = backUp();
    ASSERT_FALSE(snapshot.empty());
    CloudCacheWrapper temporary(volumes, "cloudCache.db.restore", true);
    ShareDataMap onlyDocs = {{"docs", shares["docs"]}};
    CloudTransaction t(nullptr, onlyDocs, volumes, temporary.getCloudCacheMap(), cloudtest::dirEntry(true),
                       DataSet::NullDataSet, nullptr, false);
    t.setTransactionID(snapshot);
    t.setUniqueID("a1b2R" + snapshot);
    temporary.getCloudCacheByVolName("docs")->insertFileCloudData("stray", "x.txt", snapshot, 1, "",
                                                                  std::string(32, 'a'), 1);
    RunProgress prog;
    int skipped = 0, failed = 0;
    EXPECT_EQ(t.getFilesFromCloud(&folder, sync.get(), &prog, &skipped, &failed, OVERWRITE), 0);
    EXPECT_EQ(failed, 1);
    ASSERT_EQ(prog.endedWith(RS_SYNC_FAILED), 1);
    EXPECT_EQ(prog.ended.back().name, "x.txt");
    EXPECT_EQ(prog.ended.back().msg, "The share stray is not on this device");
}

// A share deleted whole from the device while it was down: a restore
// fails its entries and says so, a backup takes it out of the newest
// snapshot and still completes; once the share is back the restore brings
// it back.
TEST_F(CacheFolderRestoreTest, EntriesOfAShareNoLongerOnTheDeviceFailTheRestoreUntilItIsBack) {
    const std::string snapshot = backUp();
    ASSERT_FALSE(snapshot.empty());
    const int media = entriesOf("media", snapshot);
    ASSERT_EQ(media, 4);
    stopDevice();
    ASSERT_EQ(std::system(("rm -rf '" + sharePath("media") + "' '" + sharePath("docs") + "/a.txt'").c_str()), 0);
    shares.erase("media");
    volumes.erase("media");
    shareNames = {"docs"};
    startDevice();
    {
        SCOPED_TRACE("restore while gone");
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, media);
        ASSERT_EQ(prog.endedWith(RS_SYNC_FAILED), 1);
        EXPECT_EQ(prog.ended.back().name, "media");
        EXPECT_EQ(prog.ended.back().msg,
                  std::to_string(media) + " entries not restored: The share media is not on this device");
        EXPECT_EQ(readFile(sharePath("docs") + "/a.txt"), "docs a\n");
    }
    {
        SCOPED_TRACE("backup while gone");
        RunProgress prog;
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(entriesOf("media", r.snapshot), 0);
        EXPECT_EQ(entriesOf("media", snapshot), media);
    }
    {
        SCOPED_TRACE("back on the device");
        stopDevice();
        addShare("media");
        startDevice();
        RunProgress prog;
        RunResult r = restore(prog, snapshot);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(prog.endedWith(RS_SYNC_FAILED), 0);
        EXPECT_EQ(readFile(sharePath("media") + "/sub/b.txt"), "media b\n");
    }
}

// What the run says of shares it passed over: a restore names a share not
// on the device, a backup leaves that to removing it from the cloud.
TEST_F(CacheFolderRestoreTest, AShareNotOnTheDeviceIsARestoresReasonAndNotABackups) {
    startDevice();
    CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), cloudtest::dirEntry(true),
                       cloudtest::dirEntry(false), nullptr, false);
    EXPECT_EQ(t.whyNeededSharesLeftOut(true), "");
    t.countWithoutCache("docs");  // in the run: not counted
    t.countWithoutCache("");      // a path outside every share: no share
    t.countWithoutCache("..");
    t.countWithoutCache("gone");
    EXPECT_EQ(t.whyNeededSharesLeftOut(true), "The share gone is not on this device");
    EXPECT_EQ(t.whyNeededSharesLeftOut(false), "");
    EXPECT_EQ(t.whyNotInRun("gone"), "The share gone is not on this device");
}

}  // namespace
