#pragma once

// Whole backup and restore runs through the cloud engine's classes, in the
// order the backup module takes them, against the test portal: in this
// process (scripted faults, counted messages) or as its own program. Two
// shares, "docs" and "media", each its own volume with its own cache.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/CloudCache.h"
#include "cloud/CloudCacheWrapper.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudTransaction.h"
#include "cloud/DeferredRefusal.h"
#include "cloud/FileSync.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/Socket.h"
#include "common/TimeDate.h"
#include "common/tests/TLSTestPeer.h"
#include "db/DataSet.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/tests/PortalLinkFixture.h"
#include "testportal/CloudStore.h"
#include "testportal/TestPortal.h"
#include "testportal/Wire.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/TempDir.h"

namespace cloudtest {

// The device's end of one portal connection: TLS to a loopback port,
// verified against caFile, and a started dispatcher.
class DeviceLink {
public:
    DeviceLink(uint16_t port, const std::string& caFile, const std::string& issuer)
        : mCtx(TLSv1_CLIENT) {
        mCtx.enableClientCertVerifyPolicy(issuer.c_str());
        mCtx.loadTrustedCAs(caFile.c_str());
        mSocket.reset(new SSLSocket(&mCtx));
        sockaddr_storage a = portaltest::loopback();
        mSocket->Connect(&a, port);
        // As the device's connector does: small requests go at once.
        SetSocketNoDelayMode(mSocket->getSocket(), 1);
        if (!tlstest::clientHandshake(mSocket->getSSL(), mSocket->getSocket())) {
            throw IOException("test link: no handshake");
        }
        mSocket->VerifyCert("portal.zylor.test");
        mIn.reset(new SSLInputStream(mSocket->getSSL()));
        mOut.reset(new SSLOutputStream(mSocket->getSSL()));
        mDispatcher = new SyncDispatcher;
        mDispatcher->start(mIn.get(), mOut.get(), nullptr);
    }
    ~DeviceLink() {
        mDispatcher->aboutToStop();
        mSocket->closeSocket();
        mDispatcher->stop();
        mDispatcher->destroy();
    }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    SyncDispatcher* dispatcher() { return mDispatcher; }

private:
    SSLCtx mCtx;
    std::unique_ptr<SSLSocket> mSocket;
    std::unique_ptr<SSLInputStream> mIn;
    std::unique_ptr<SSLOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
};

// What a run told its progress callback. A stop is asked for by setting
// status, or by onStatus (given the count of status questions so far).
class RunProgress : public SyncProgCallback {
public:
    struct Ended {
        std::string snapshot, name, path;
        int status;
        std::string msg;
    };
    int updateTotal(const std::string& text, int files, long long) override {
        totals.push_back(text);
        totalFiles += files;
        if (onTotal) onTotal();
        return status;
    }
    int updateChanged(const std::string& text, int files, long long bytes) override {
        changed.push_back(text + " " + std::to_string(files) + " " + std::to_string(bytes));
        changedFiles = files;
        changedBytes = bytes;
        if (onFirstChanged) {
            std::function<void()> act = std::move(onFirstChanged);
            onFirstChanged = nullptr;
            act();
        }
        return status;
    }
    int updateTransferred(const std::string&, int files, long long bytes, long long) override {
        transferredFiles += files;
        transferredBytes += bytes;
        if (transferredBytes > mostBytes) mostBytes = transferredBytes;
        return status;
    }
    int eraseTransferred(long long bytes) override {
        transferredBytes -= bytes;
        return status;
    }
    int takeOutOfChanged(int files, long long bytes) override {
        changedFiles -= files;
        changedBytes -= bytes;
        return status;
    }
    int updateDeleted(const std::string& text) override {
        deleted.push_back(text);
        return status;
    }
    eRSSyncStatus getSyncStatus() override {
        ++statusCalls;
        if (onStatus) {
            int s = onStatus(statusCalls);
            if (s != 0) status = s;
        }
        return static_cast<eRSSyncStatus>(status);
    }
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                   const tDateTime&, eRSSyncStatus s, const std::string& msg,
                   const FileSyncStatistics&) override {
        ++endedCount;
        if (keepEnded) ended.push_back({snapshot, name, path, s, msg});
    }
    int endedWith(int s) const {
        int n = 0;
        for (const Ended& e : ended) n += e.status == s;
        return n;
    }

    int status = 0;
    int statusCalls = 0;
    std::function<int(int)> onStatus;
    // Called at each total the run tells, the scan's among them.
    std::function<void()> onTotal;
    // Called once, when the scan first tells how much changed: the moment to
    // change what the run is about to read.
    std::function<void()> onFirstChanged;
    std::vector<std::string> totals, changed, deleted;
    long long totalFiles = 0;
    // The last total of changed entries, and what was counted done of it
    // (mostBytes: the most ever shown).
    int changedFiles = 0;
    long long changedBytes = 0;
    int transferredFiles = 0;
    long long transferredBytes = 0, mostBytes = 0;
    std::vector<Ended> ended;
    int endedCount = 0;
    // Off: only counted, so that a long run's memory stays the engine's.
    bool keepEnded = true;
};

// Whether the link is up; by default it makes a new one and says yes.
// refused, when set, says why the portal refused it.
class LinkStatus : public ManagementStatus {
public:
    bool isConnected() override {
        ++asked;
        return answer ? answer() : false;
    }
    std::string refusal() override { return refused ? refused() : ""; }
    std::function<bool()> answer;
    std::function<std::string()> refused;
    int asked = 0;
};

// A "DirEntry" tree node without children: everything or nothing.
inline DataSet dirEntry(bool included) {
    return DataSet::fromXML(std::string("<obj class='DirEntry'><att id='name'><val>root</val>"
                                        "</att><att id='isIncluded'><val>") +
                            (included ? "true" : "false") +
                            "</val></att><att id='children'/></obj>");
}

struct RunResult {
    int status = -1;
    int skipped = 0;
    int failed = 0;
    std::string snapshot;
};

// What ended a run that threw: a permanent refusal, the lost link, another
// portal error, another failure; NONE when it returned.
struct RunEnding {
    enum Kind { NONE, PERMANENT, LINK, PORTAL, OTHER };
    Kind kind = NONE;
    std::string what;
    int tag = 0;  // PERMANENT and PORTAL: the portal's error code
};

template <typename Run>
RunEnding endingOf(Run run) {
    RunEnding e;
    try {
        run();
    } catch (const PermanentBackupFailureEx& x) {
        e = {RunEnding::PERMANENT, x.what(), x.getMsgErrorTagID()};
    } catch (const IOException& x) {
        e = {RunEnding::LINK, x.what(), 0};
    } catch (const MsgException& x) {
        e = {RunEnding::PORTAL, x.what(), x.getMsgErrorTagID()};
    } catch (const Exception& x) {
        e = {RunEnding::OTHER, x.what(), 0};
    }
    return e;
}

class CloudRunFixture : public ::testing::Test {
protected:
    CloudRunFixture() : storeDir("store"), root("run"), store(storeDir.path()) {
        // The portal is made after the store and goes before it.
        storage = root.makeDir("storage");
        addShare("docs");
        addShare("media");
        linkStatus.answer = [this] {
            reconnect();
            return true;
        };
        portal.setSyncHandler([this](const testportal::SyncRequest& r) {
            std::shared_ptr<testportal::FaultScript> script;
            std::function<void(int)> hook;
            {
                std::lock_guard<std::mutex> lock(seenLock);
                tags.push_back(r.tag);
                if (r.tag == 190) {
                    deleteBatches.push_back(countDeleted(r.content));
                    lastDeleteBody = r.body;
                }
                script = faults;
                hook = onRequest;
            }
            if (hook) hook(r.tag);
            if (script) {
                return script->wrap([this](const testportal::SyncRequest& q) {
                    return store.handle(q);
                })(r);
            }
            return store.handle(r);
        });
        store.setFolderKey("f", {key(), true, true});
        endpoint = {portal.port(), pki.caFile(), "/C=XX/O=Zylor Maker"};
    }
    ~CloudRunFixture() override {
        sync.reset();
        fs.reset();
        link.reset();
        caches.reset();
        if (smallDisk) mountns::unmount(storage);
    }

    static std::string key() { return std::string(32, '\x5a'); }

    void addShare(const std::string& name) {
        std::string path = storage + "/" + name;
        mkdir(path.c_str(), 0755);
        shares[name] = ShareData(path, name);
        volumes[name] = path;
        shareNames.push_back(name);
    }
    std::string sharePath(const std::string& name) { return storage + "/" + name; }

    // The storage on a tmpfs of sizeBytes in this thread's own mount
    // namespace until the fixture ends, the shares' folders made anew on
    // it: a small disk to fill. False with why when refused (needs root).
    bool storageOnSmallDisk(long long sizeBytes, std::string& why) {
        if (geteuid() != 0) {
            why = "a tmpfs of our own needs root";
            return false;
        }
        if (!mountns::mountTmpfsPrivately(storage, sizeBytes, why)) return false;
        smallDisk = true;
        for (const std::string& share : shareNames) mkdir(sharePath(share).c_str(), 0755);
        return true;
    }

    // The device's objects: caches, link, client and folder.
    void startDevice() {
        caches.reset(new CloudCacheWrapper(volumes, "cloudCache.db", false));
        connect();
    }
    void stopDevice() {
        sync.reset();
        fs.reset();
        link.reset();
        caches.reset();
    }
    void connect() {
        link.reset(new DeviceLink(endpoint.port, endpoint.ca, endpoint.issuer));
        fs.reset(new CloudFS(link->dispatcher(), 4, nullptr));
        sync.reset(new FileSync(fs.get()));
        int id = fs->SetFolder(folderName);
        folder.init(id, true, true, key().data());
    }
    // A new connection in place of a lost one.
    void reconnect() {
        fs->unsetSyncDispatcher();
        link.reset();
        link.reset(new DeviceLink(endpoint.port, endpoint.ca, endpoint.issuer));
        fs->setSyncDispatcher(link->dispatcher());
        ++reconnects;
    }

    // A backup run: snapshot (with the cache check), scan, deletions,
    // removed shares, changed files, end of the snapshot.
    RunResult backup(RunProgress& prog, ManagementStatus* status = nullptr) {
        RunResult r;
        CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), dirEntry(true),
                           dirEntry(false), status, false);
        t.setWindowGrows(windowGrows);
        r.status = fs->StartSnapshotTransaction(folder, &t, &prog);
        if (r.status != 0) return r;
        r.snapshot = t.getTransactionID();
        r.status = t.updateCacheFromFS(&prog, true);
        DeferredRefusal deletions;
        if (r.status == 0) r.status = deletions.run([&] { return fs->deleteFiles(folder, &t, &prog); });
        if (r.status == 0)
            r.status = deletions.run(
                [&] { return fs->removeDeletedShares(folder, r.snapshot, shareNames, &prog); });
        if (r.status == 0) {
            r.skipped = t.getScanSkipped();
            r.status = t.sendFilesToCloud(&folder, sync.get(), &prog, r.snapshot, &r.skipped,
                                          &r.failed);
        }
        if (r.status == 0 || r.status == 3 || r.status == 4) deletions.rethrow();
        // A stop leaves the snapshot open, as the module does.
        if (r.status == 1 || r.status == 2 || r.status == 5) return r;
        eRSSyncStatus end = static_cast<eRSSyncStatus>(r.status);
        fs->EndSnapshotTransaction(folder, &t, &prog, end, r.status == 0 ? "0" : "2", "");
        return r;
    }

    // A restore run of snapshot: temporary caches, their marks cleared, the
    // snapshot's entries listed into them, the local scan, the fetching.
    RunResult restore(RunProgress& prog, const std::string& snapshot,
                      eOverwriteMode mode = OVERWRITE, ManagementStatus* status = nullptr,
                      SyncHandle* handle = nullptr) {
        RunResult r;
        r.snapshot = snapshot;
        CloudCacheWrapper temporary(volumes, "cloudCache.db.restore", true);
        CloudTransaction t(handle, shares, volumes, temporary.getCloudCacheMap(),
                           dirEntry(true), DataSet::NullDataSet, status, false);
        t.explainMissingCaches(temporary.getRefusals());
        t.setTransactionID(snapshot);
        t.setUniqueID("a1b2R" + snapshot);
        t.initRestoreCache(folder);
        std::vector<std::string> dirs = {"/"}, names;
        std::string id = snapshot;
        r.status = fs->buildCache(folder, &t, &prog, id, dirs, names, false);
        if (r.status == 0) r.status = t.updateCacheFromFS(&prog, false);
        if (r.status == 0) {
            r.status = t.getFilesFromCloud(&folder, sync.get(), &prog, &r.skipped, &r.failed,
                                           mode);
        }
        return r;
    }

    // The device starts over on an empty cloud folder of its own, its
    // caches gone, nothing seen.
    void startOnFreshFolder(const std::string& name) {
        stopDevice();
        runCommand("rm -f '" + storage + "'/*/.zylor/cloudCache.db");
        folderName = name;
        store.setFolderKey(folderName, {key(), true, true});
        startDevice();
        clearSeen();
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
        deleteBatches.clear();
    }
    void setFaults(std::shared_ptr<testportal::FaultScript> script) {
        std::lock_guard<std::mutex> lock(seenLock);
        faults = script;
    }
    // Called with the type of each request the portal gets, on the
    // portal's thread before it answers (while the run waits for it).
    void setOnRequest(std::function<void(int)> hook) {
        std::lock_guard<std::mutex> lock(seenLock);
        onRequest = std::move(hook);
    }
    std::shared_ptr<testportal::FaultScript> script(const std::vector<std::string>& rules) {
        auto s = std::make_shared<testportal::FaultScript>();
        for (const std::string& rule : rules) EXPECT_TRUE(s->add(rule)) << rule;
        return s;
    }
    std::vector<int> batches() {
        std::lock_guard<std::mutex> lock(seenLock);
        return deleteBatches;
    }

    // Entries of a Delete files List request.
    static int countDeleted(const std::string& content) {
        testportal::TlvCursor c(content);
        c.u32();
        c.u16();
        testportal::TlvCursor list(c.compressedElement(216));
        int n = 0;
        while (list.ok() && !list.atEnd() && n < 100000) {
            list.element(201);
            list.element(200);
            ++n;
        }
        return n;
    }

    // The full names of the cloud's current snapshot.
    std::vector<std::string> cloudNames() {
        std::vector<std::string> out;
        int id = store.folderId(folderName);
        for (const testportal::CloudEntry& e : store.entries(id, store.currentSnapshot(id))) {
            out.push_back(e.fullName());
        }
        return out;
    }
    bool inCloud(const std::string& fullName) {
        for (const std::string& n : cloudNames()) {
            if (n == fullName) return true;
        }
        return false;
    }

    // Rows of a share's cache, by a query.
    std::string cacheQuery(const std::string& share, const std::string& sql) {
        return runCommand("sqlite3 '" + sharePath(share) + "/.zylor/cloudCache.db' \"" + sql +
                          "\"");
    }
    CloudCache* cacheOf(const std::string& share) {
        return caches->getCloudCacheByVolName(share);
    }

    // Whole-second times everywhere below the storage, folders included.
    void pinTimes(long seconds = 1600000000) {
        runCommand("find '" + storage + "' -path '*/.zylor' -prune -o -exec touch -h -d @" +
                   std::to_string(seconds) + " {} +");
    }
    // Files and folders (not links) with mode, owner, group and time, and
    // every link's target; the caches left out.
    static std::string describeTree(const std::string& dir) {
        return runCommand("cd '" + dir +
                          "' && find . -path ./.zylor -prune -o -type f -printf "
                          "'%P f %m %U %G %s %T@\\n' -o -type d -printf '%P d %m %U %G %T@\\n' "
                          "-o -type l -printf '%P -> %l\\n' | sort");
    }
    static std::string diffTrees(const std::string& a, const std::string& b) {
        return runCommand("diff -r --no-dereference -x .zylor '" + a + "' '" + b +
                          "' 2>&1; echo rc=$?");
    }

    struct Endpoint {
        uint16_t port;
        std::string ca;
        std::string issuer;
    };

    TempDir storeDir;
    TempDir root;
    testportal::CloudStore store;
    // What the portal's threads record: it outlives the portal.
    // Off for tests that count what is in flight against the first window.
    bool windowGrows = true;
    std::mutex seenLock;
    std::vector<int> tags;
    std::vector<int> deleteBatches;
    std::string lastDeleteBody;
    std::shared_ptr<testportal::FaultScript> faults;
    std::function<void(int)> onRequest;
    tlstest::TestPKI pki;
    testportal::TestPortal portal{pki.leaf("portal.zylor.test")};
    std::string storage;
    ShareDataMap shares;
    SharePathMap volumes;
    std::vector<std::string> shareNames;
    Endpoint endpoint;
    std::unique_ptr<CloudCacheWrapper> caches;
    std::unique_ptr<DeviceLink> link;
    std::unique_ptr<CloudFS> fs;
    std::unique_ptr<FileSync> sync;
    std::string folderName = "f";
    CloudFolder folder;
    LinkStatus linkStatus;
    int reconnects = 0;
    bool smallDisk = false;
};

}  // namespace cloudtest
