#pragma once

// Whole backup and restore runs of the backup module against the test
// portal with a cloud store behind it: two shares ("docs", "media", each
// its own volume), an unencrypted folder created at the login, settings
// that take every share, and faults scripted per request type. Each test
// begins with
//     ZYLOR_IN_NET_NAMESPACE();
//     startRuns();

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/tests/CloudTestSupport.h"
#include "nas/backup/BackupTask.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncTaskProgCallback.h"
#include "nas/backup/tests/SyncFixture.h"
#include "testportal/CloudStore.h"
#include "testsupport/Deadline.h"
#include "testsupport/TempDir.h"

namespace synctest {

// The end of one run as its owner hears it.
class RecordingEnd : public SyncCallback {
public:
    void terminated(E_GenericRC r, std::string m) override {
        rc = r;
        message = m;
        onMainThread = std::this_thread::get_id() == mainThread;
        ++told;
    }
    void finished() override { ++done; }

    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> told{0};
    std::atomic<int> done{0};
    int rc = -1;
    std::string message;
    bool onMainThread = false;
};

// Holds the portal's handling of a request until the test opens it, so a
// run stands still at a known point for as long as the test needs; bounded,
// so a test that fails before it opens never hangs the portal.
class Gate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return mOpen; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
};

class BackupRunFixture : public SyncFixture {
protected:
    void startRuns() {
        start();
        // Before the login: a connection keeps the handler it began with.
        portal995->setAapiHandler([this](const testportal::AapiRequest& r) {
            std::function<bool(const testportal::AapiRequest&, testportal::AapiAnswer&)> hook;
            {
                std::lock_guard<std::mutex> lock(seenLock);
                hook = aapiHook;
            }
            testportal::AapiAnswer answer;
            if (hook && hook(r, answer)) return answer;
            return accounts.handler()(r);
        });
        loop.registerIdleHandler(scheduler.get());
        storage = root.makeDir("storage");
        for (const char* share : {"docs", "media"}) {
            std::string path = storage + "/" + share;
            mkdir(path.c_str(), 0755);
            shares[share] = ShareData(path, share);
            volumes[share] = path;
        }
        shareList = DataSet(DataSet::LIST, "name", nullptr, false);
        for (const char* share : {"docs", "media"}) {
            DataSet s(DataSet::OBJECT, "Share", nullptr, false);
            s.setAttribute("name", DataSet(share));
            shareList.add(s);
        }
        sync->updateLogicalFileSystem(volumes, shares, shareList);
        portal995->setSyncHandler([this](const testportal::SyncRequest& r) {
            std::shared_ptr<testportal::FaultScript> script;
            std::function<void(const testportal::SyncRequest&)> hook;
            {
                std::lock_guard<std::mutex> lock(seenLock);
                tags.push_back(r.tag);
                script = faults;
                hook = onRequest;
            }
            if (hook) hook(r);
            auto inner = [this](const testportal::SyncRequest& q) { return store.handle(q); };
            return script ? script->wrap(inner)(r) : inner(r);
        });
        DataSet conf = backupSettings("None");
        conf.set("retryInterval", DataSet(60));
        conf.set("backupPolicy", DataSet::fromXML(
                                     "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
                                     "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
                                     "<att id=\"isEnabled\"><val>true</val></att><att id=\"directoryTree\">"
                                     "<obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
                                     "<att id=\"isIncluded\"><val>true</val></att></obj></att></obj>"
                                     "</list></att></obj>"));
        loginAndCreate(conf);
        ASSERT_EQ(status(), "OK");
        testportal::DeviceAccounts::Folder f;
        ASSERT_TRUE(accounts.folder(accounts.devices()[0].name, f));
        testportal::CloudFolderKey plain{std::string(32, '\0'), true, false};
        store.adoptFolder(f.id, "device", &plain);
        folderId = f.id;
    }

    void TearDown() override {
        gate.open();
        setAapiHook(nullptr);
        if (scheduler) loop.unregisterIdleHandler(scheduler.get());
        SyncFixture::TearDown();
    }

    std::string sharePath(const char* share) { return storage + "/" + share; }
    void writeFile(const std::string& name, int size, unsigned seed = 1) {
        std::string data(static_cast<size_t>(size), '\0');
        unsigned x = seed * 2654435761u + static_cast<unsigned>(size);
        for (char& ch : data) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 24);
        }
        std::ofstream(storage + "/" + name, std::ios::binary) << data;
    }

    // A run through the module with a callback of the test's own; waits for
    // its end on the main thread (finished).
    void runBackup(RecordingEnd& end, int ms = 60000) {
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        sync->backup(&end, &prog);
        runUntil([&] { return end.done > 0; }, ms);
    }
    void runRestore(RecordingEnd& end, const std::string& snapshot, DataSet tree, int mode = 0,
                    int ms = 60000) {
        SyncTaskData data;
        SyncTaskProgCallback prog(db.get(), &data);
        sync->restore(&end, &prog, snapshot, tree, mode);
        runUntil([&] { return end.done > 0; }, ms);
    }

    void setFaults(const std::vector<std::string>& rules) {
        auto s = std::make_shared<testportal::FaultScript>();
        for (const std::string& rule : rules) EXPECT_TRUE(s->add(rule)) << rule;
        std::lock_guard<std::mutex> lock(seenLock);
        faults = rules.empty() ? nullptr : s;
    }
    void setHook(std::function<void(const testportal::SyncRequest&)> hook) {
        std::lock_guard<std::mutex> lock(seenLock);
        onRequest = std::move(hook);
    }
    // Answers the device's commands before the portal's accounts, on the
    // connections made from startRuns on (the portal's reader thread);
    // false lets the accounts answer.
    void setAapiHook(std::function<bool(const testportal::AapiRequest&, testportal::AapiAnswer&)> hook) {
        std::lock_guard<std::mutex> lock(seenLock);
        aapiHook = std::move(hook);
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

    BackupTask* task() { return sync->getSyncManager()->getBackupTask(); }

    // Until done(): the clock moves a second at a time while the backup
    // task is idle (its start and retries come on the scheduler's ticks),
    // never while it runs, whose connection start counts its time limit on
    // the same clock.
    bool tickWhileIdle(std::function<bool()> done, int ms = 30000) {
        Deadline deadline{std::chrono::milliseconds(ms)};
        while (!done()) {
            if (deadline.passed()) return false;
            if (task()->isTaskRunning()) {
                runUntil([&] { return done() || !task()->isTaskRunning(); }, deadline.leftMs());
            } else {
                advance(1);
            }
        }
        return true;
    }

    // After a run: until the folder is attached ("OK") and the run's backup
    // connection has gone at an idle call. The clock moves a second at a
    // time, but only while the management link waits for its next attempt
    // or is up and attached: an attempt's time limit counts on the same
    // clock while the test portal answers in real time, so the clock never
    // runs past an attempt in flight.
    bool awaitPortalBack(int ms = 20000) {
        Deadline deadline{std::chrono::milliseconds(ms)};
        for (;;) {
            std::string now = state(), folder = status();
            bool attached = now == "Connected" && folder == "OK";
            if (attached && !sync->isBackupConnected()) return true;
            if (deadline.passed()) return false;
            if (attached || now == "Disconnected") {
                advance(1);
            } else {
                runUntil([&] { return state() != now || status() != folder; }, std::min(deadline.leftMs(), 100));
            }
        }
    }

    TempDir root{"backup-run"};
    TempDir storeDir{"backup-store"};
    testportal::CloudStore store{storeDir.path()};
    std::string storage;
    ShareDataMap shares;
    SharePathMap volumes;
    DataSet shareList;
    int folderId = 0;

    Gate gate;
    std::mutex seenLock;
    std::vector<int> tags;
    std::shared_ptr<testportal::FaultScript> faults;
    std::function<void(const testportal::SyncRequest&)> onRequest;
    std::function<bool(const testportal::AapiRequest&, testportal::AapiAnswer&)> aapiHook;
};

}  // namespace synctest
