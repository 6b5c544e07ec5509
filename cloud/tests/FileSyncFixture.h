#pragma once

// A connection to the test portal's cloud store with a folder and a snapshot
// started, a source tree and a work folder: the ground of the upload,
// download and cloud stream tests.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cloud/CloudFS.h"
#include "cloud/CloudFile.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "cloud/FileSync.h"
#include "cloud/LocalFS.h"
#include "cloud/tests/CloudTestSupport.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/CloudStore.h"
#include "testsupport/TempDir.h"

namespace cloudtest {

using testportal::SyncAnswer;
using testportal::SyncRequest;

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What the portal's threads use and record. A base ahead of the portal's
// own, so that it outlives the portal and its connection threads.
struct FileSyncPortalSide {
    FileSyncPortalSide() : storeDir("store"), store(storeDir.path()) {}

    TempDir storeDir;
    testportal::CloudStore store;
    std::mutex seenLock;
    std::shared_ptr<testportal::FaultScript> faults;
    std::function<void(const SyncRequest&)> hook;
    std::function<void(const SyncRequest&, SyncAnswer&)> alter;
    std::vector<int> tags;
};

class FileSyncTest : protected FileSyncPortalSide, public portaltest::PortalLinkFixture {
protected:
    FileSyncTest() : src("src") {}

    // Connects with the folder in the given mode and starts a snapshot.
    void start(bool compress, bool encrypt, int depth = 4) {
        // A folder that doesn't encrypt keys its ids with zeros.
        std::string key(32, encrypt ? '\x5a' : '\0');
        store.setFolderKey("f", {key, compress, encrypt});
        portal.setSyncHandler([this](const SyncRequest& r) {
            std::function<void(const SyncRequest&, SyncAnswer&)> change;
            std::shared_ptr<testportal::FaultScript> script;
            {
                // The hook runs under the lock: what it records is read
                // under it too.
                std::lock_guard<std::mutex> lock(seenLock);
                tags.push_back(r.tag);
                if (hook) hook(r);
                change = alter;
                script = faults;
            }
            if (change) {
                SyncAnswer a = store.handle(r);
                change(r, a);
                return a;
            }
            if (script) {
                return script->wrap([this](const SyncRequest& q) { return store.handle(q); })(r);
            }
            return store.handle(r);
        });
        connect();
        fs.reset(new CloudFS(d, depth, nullptr));
        sync.reset(new FileSync(fs.get()));
        int id = fs->SetFolder("f");
        folder.init(id, compress, encrypt, key.data());
        fs->StartSnapshotTransaction(folder, nullptr, nullptr);
        snapshot = fs->GetCurrentSnapshot(folder);
    }

    // The portal's thread reads these: set them under the lock.
    void setHook(std::function<void(const SyncRequest&)> fn) {
        std::lock_guard<std::mutex> lock(seenLock);
        hook = fn;
    }
    void setAlter(std::function<void(const SyncRequest&, SyncAnswer&)> fn) {
        std::lock_guard<std::mutex> lock(seenLock);
        alter = fn;
    }
    void setFaults(std::shared_ptr<testportal::FaultScript> script) {
        std::lock_guard<std::mutex> lock(seenLock);
        faults = script;
    }

    int count(int tag) {
        std::lock_guard<std::mutex> lock(seenLock);
        int n = 0;
        for (int t : tags) n += t == tag;
        return n;
    }
    void clearSeen() {
        std::lock_guard<std::mutex> lock(seenLock);
        tags.clear();
    }

    // Uploads src/<rel> as share/<rel>.
    int upload(const std::string& rel, FileSyncStatistics* stats = nullptr) {
        FileSyncStatistics local;
        CloudFile file;
        std::string full = src.path() + "/" + rel;
        EXPECT_TRUE(FSUtils::getFileInfo(full.c_str(), file.info)) << rel;
        size_t slash = rel.rfind('/');
        file.path = slash == std::string::npos ? "share" : "share/" + rel.substr(0, slash);
        file.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        file.metadata = CloudUtils::toString(file.info);
        LocalFS share(src.path());
        return sync->UploadFile(folder, rel, &file, &share, nullptr, nullptr,
                                stats != nullptr ? *stats : local);
    }

    // The snapshot's entries as the portal lists them.
    std::vector<CloudFile> listing() {
        std::vector<CloudFile> out;
        std::unique_ptr<CloudFilesIterator> it(fs->GZipList(folder, "share", snapshot, true));
        for (int i = 0; i < 1000; ++i) {
            CloudFile* f = it->next();
            if (f == nullptr) break;
            out.push_back(*f);
        }
        return out;
    }
    static std::string relOf(const CloudFile& f) {
        std::string dir = f.path.size() > 5 ? f.path.substr(6) + "/" : "";
        return dir + f.name;
    }
    // Restores the whole snapshot into dest, folders first as a restore does.
    void downloadAll(const std::string& dest, eOverwriteMode mode = OVERWRITE) {
        LocalFS share(dest);
        LocalFS work(workDir.path());
        for (CloudFile& f : listing()) {
            if (f.info.type == FSUtils::FT_DIR) {
                share.createDir(relOf(f));
                continue;
            }
            FileSyncStatistics stats;
            EXPECT_EQ(sync->DownloadFile(folder, relOf(f), &f, &share, &work, nullptr, stats,
                                         snapshot, mode),
                      0)
                << relOf(f) << " " << stats.getErrMsg();
        }
    }
    int downloadOne(const std::string& dest, const std::string& rel, eOverwriteMode mode,
                    FileSyncStatistics& stats, SyncProgCallback* progress = nullptr) {
        LocalFS share(dest);
        LocalFS work(workDir.path());
        for (CloudFile& f : listing()) {
            if (relOf(f) != rel) continue;
            return sync->DownloadFile(folder, rel, &f, &share, &work, progress, stats, snapshot,
                                      mode);
        }
        ADD_FAILURE() << "not listed: " << rel;
        return -1;
    }
    // Files' names, modes, sizes and times, and links' targets.
    static std::string describe(const std::string& dir) {
        return cloudtest::runCommand("cd '" + dir +
                                     "' && find . -type f -printf '%P %m %s %U %G %T@\\n' -o "
                                     "-type l -printf '%P -> %l\\n' | sort");
    }
    // Whole-second times: the metadata keeps seconds.
    void pinTimes() {
        cloudtest::runCommand("find '" + src.path() + "' -exec touch -h -d @1600000000 {} +");
    }
    std::string workFiles() {
        return cloudtest::runCommand("find '" + workDir.path() + "' -type f | wc -l");
    }

    void expectWriteOutEqualsSource() {
        EXPECT_TRUE(store.problems().empty()) << store.problems().front();
        TempDir out("out");
        std::string why;
        ASSERT_TRUE(store.writeSnapshot(folder.getFolderID(), snapshot, out.path(), why)) << why;
        std::string diff = cloudtest::runCommand("diff -r --no-dereference '" + src.path() +
                                                 "' '" + out.path() + "/share' 2>&1; echo rc=$?");
        EXPECT_EQ(diff, "rc=0");
    }

    TempDir src;
    TempDir workDir{"work"};
    std::unique_ptr<CloudFS> fs;
    std::unique_ptr<FileSync> sync;
    CloudFolder folder;
    std::string snapshot;
};

}  // namespace cloudtest
