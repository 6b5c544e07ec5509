// A snapshot stored with one name as a file and as a folder (a file saved
// where the backup held a folder, the folder's entries kept all the same),
// restored against the test portal: the file stays, whatever the mode, and
// the folder's entries go beside it, in a folder nobody but the daemon can
// open; nothing counted restored is missing from the disk.

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cloud/CloudCache.h"
#include "cloud/tests/CloudRunFixture.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::dirEntry;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

const char* const kUsersFile = "the user's newest file, 30 b.";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class NameKindsTest : public CloudRunFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((sharePath("docs") + "/photos").c_str(), 0750), 0);
        for (int i = 0; i < 3; ++i) root.write("storage/docs/photos/p" + std::to_string(i) + ".jpg", photo(i));
        root.write("storage/docs/notes.txt", "notes");
        startDevice();
        RunProgress prog;
        ASSERT_EQ(backup(prog).status, 0);
        // A file saved where the folder was.
        runCommand("rm -rf '" + sharePath("docs") + "/photos'");
        root.write("storage/docs/photos", kUsersFile);
        stored = backupKeepingTheFolder();
        ASSERT_EQ(stored.status, 0);
        std::set<std::string> names;
        for (const testportal::CloudEntry& e : store.entries(store.folderId(folderName), stored.snapshot))
            names.insert(e.fullName());
        ASSERT_EQ(names.count("docs/photos"), 1u);
        ASSERT_EQ(names.count("docs/photos/p0.jpg"), 1u);
    }
    static std::string photo(int i) { return "photo " + std::to_string(i); }

    // A backup that keeps in its snapshot what the share lacks below the
    // new file, as one that knew nothing of the share's disk once did.
    RunResult backupKeepingTheFolder() {
        RunProgress prog;
        RunResult r;
        CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), dirEntry(true), dirEntry(false), nullptr,
                           false);
        r.status = fs->StartSnapshotTransaction(folder, &t, &prog);
        if (r.status != 0) return r;
        r.snapshot = t.getTransactionID();
        r.status = t.updateCacheFromFS(&prog, true);
        caches->getCloudCacheMap()["docs"]->keepUnseen("docs/photos", r.snapshot);
        if (r.status == 0) r.status = fs->deleteFiles(folder, &t, &prog);
        if (r.status == 0) r.status = t.sendFilesToCloud(&folder, sync.get(), &prog, r.snapshot, &r.skipped, &r.failed);
        eRSSyncStatus end = static_cast<eRSSyncStatus>(r.status);
        fs->EndSnapshotTransaction(folder, &t, &prog, end, "0", "");
        return r;
    }

    // The names in the share's folder but its cache folder.
    std::set<std::string> entries() {
        std::set<std::string> out;
        DIR* d = opendir(sharePath("docs").c_str());
        if (d == nullptr) return out;
        for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != ".zylor") out.insert(name);
        }
        closedir(d);
        return out;
    }

    RunResult stored;
};

TEST_F(NameKindsTest, TheFileStaysAndTheFolderGoesBesideIt) {
    struct Case {
        const char* name;
        eOverwriteMode mode;
        bool emptied;  // else the share as it stands: the file, no notes
    } cases[] = {
        {"overwrite, into the share", OVERWRITE, false},
        {"overwrite, into the share emptied", OVERWRITE, true},
        {"keep both, into the share emptied", KEEP_BOTH, true},
        {"skip, into the share", SKIP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runCommand("cd '" + sharePath("docs") + "' && rm -rf photos* notes.txt");
        if (!c.emptied) root.write("storage/docs/photos", kUsersFile);
        RunProgress prog;
        prog.keepEnded = true;
        RunResult r = restore(prog, stored.snapshot, c.mode);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(readAll(sharePath("docs") + "/photos"), kUsersFile);
        struct stat st;
        ASSERT_EQ(lstat((sharePath("docs") + "/photos").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(readAll(sharePath("docs") + "/notes.txt"), "notes");
        std::set<std::string> names = entries();
        names.erase("photos");
        names.erase("notes.txt");
        ASSERT_EQ(names.size(), 1u) << runCommand("ls -la '" + sharePath("docs") + "'");
        const std::string beside = sharePath("docs") + "/" + *names.begin();
        EXPECT_EQ(names.begin()->compare(0, 6, "photos"), 0) << *names.begin();
        ASSERT_EQ(lstat(beside.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The snapshot holds no mode for it.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(readAll(beside + "/p" + std::to_string(i) + ".jpg"), photo(i)) << i;
        // Each file told restored is on the disk.
        for (const RunProgress::Ended& e : prog.ended) {
            if (e.status != RS_SYNC_RUNNING) continue;
            std::string rel = e.path == "docs" ? e.name : e.path.substr(5) + "/" + e.name;
            if (rel.compare(0, 7, "photos/") == 0) rel = *names.begin() + rel.substr(6);
            EXPECT_EQ(lstat((sharePath("docs") + "/" + rel).c_str(), &st), 0) << rel;
        }
    }
}

}  // namespace
