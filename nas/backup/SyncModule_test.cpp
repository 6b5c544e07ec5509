// The backup module beside the management module against the test portal:
// its status, the folder attach, creation and encrypted attach with the keys
// checked by openssl and Python, and the backup-failed alert.

#include "nas/backup/SyncModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/tests/SyncFixture.h"
#include "nas/device/StaticLogicalFileSystem.h"
#include "cloud/tests/CloudTestSupport.h"
#include "testportal/DeviceAccounts.h"
#include "testportal/ScriptedAnswers.h"
#include "testsupport/Deadline.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

using namespace synctest;
using cloudtest::hex;
using cloudtest::opensslHmacSha1;

namespace {

// PBKDF2-HMAC-SHA1, 2 iterations, 32 bytes, by Python's hashlib, in hex.
std::string pbkdf2(const std::string& passPhrase, const std::string& salt) {
    return cloudtest::runCommand("python3 -c \"import hashlib,sys; print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('" +
               hex(passPhrase) + "'), bytes.fromhex('" + hex(salt) + "'), 2, 32).hex())\"");
}

// HMAC-SHA1 of data under key by openssl, in hex.
std::string hmacSha1(const std::string& key, const std::string& data, const std::string& dir) {
    std::string file = dir + "/hmac-data";
    std::ofstream(file, std::ios::binary) << data;
    return opensslHmacSha1(file, key);
}

}  // namespace

class SyncModuleTest : public SyncFixture {
protected:
    // The text of the readiness check's refusal, "(none)" when it passes.
    std::string refusal(void (SyncModule::*check)()) {
        try {
            (sync.get()->*check)();
            return "(none)";
        } catch (const Exception& e) {
            return e.what();
        }
    }
};

TEST_F(SyncModuleTest, NewModuleIsNotInitializedAndGoesCleanly) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    EXPECT_EQ(status(), "Backup module is not initialized");
    EXPECT_EQ(statusId(), "NotInitialized");
    EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "Not connected to portal");
    EXPECT_EQ(history("syncLastStatus/lastSyncRC"), "Failed");
    EXPECT_EQ(history("totalFiles"), "0");
    EXPECT_EQ(history("portalQuotaData/accountQuota"), "0");
    EXPECT_EQ(procItem("/proc/backup/backupStatus", "backupHistory/syncLastStatus/lastSyncResult"),
              "Not connected to portal");
    EXPECT_EQ(procItem("/proc/backup/history", "syncLastStatus/lastSyncRC"), "Failed");
    EXPECT_EQ(procItem("/proc/backup/quotaData", "status"), "NotStarted");
    EXPECT_THROW(db->get("/proc/backup/status/desc", nullptr, false), Exception);
    EXPECT_FALSE(sync->isConnected());
    EXPECT_FALSE(sync->isClosed());
    // The closing lock is recursive.
    sync->lockClosed();
    sync->lockClosed();
    sync->unLockClosed();
    sync->unLockClosed();
    EXPECT_THROW(sync->checkModuleUp(), Exception);

    // Settings without a portal connection.
    setBackup(backupSettings("None"));
    EXPECT_EQ(status(), "Connection to the ZYLOR Portal has failed");
    EXPECT_EQ(statusId(), "Disconnected");
    EXPECT_EQ(refusal(&SyncModule::checkModuleUp), "Failed to connect to the ZYLOR Portal");
    // Deleted settings: not initialized again, the backup task removed.
    std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
    db->set("/config/backup", DataSet::NullDataSet, txn.get(), true);
    ASSERT_TRUE(db->commit(txn)) << txn->getError();
    EXPECT_EQ(status(), "Backup module is not initialized");
    EXPECT_EQ(sync->getSyncManager()->unsetCalls(), 1);
}

TEST_F(SyncModuleTest, UnencryptedFolderIsCreatedWhenAllowedThenAttached) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    loginAndCreate(backupSettings("None"));
    EXPECT_EQ(status(), "OK");
    EXPECT_EQ(statusId(), "OK");
    EXPECT_TRUE(sync->isFolderInitialized());
    // No backup connection yet: a run would still have to open one.
    EXPECT_FALSE(sync->isConnected());
    EXPECT_EQ(text("/config/backup/sharedSecret"), "(null)");
    // A folder just made holds no backup: no last status, not a failure.
    EXPECT_EQ(history("syncLastStatus"), "(null)");
    EXPECT_GE(sync->getSyncManager()->setTaskCalls(), 1);
    std::vector<testportal::PortalCommand> sent = accounts.commands();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[sent.size() - 2].name, "attachFolder");
    EXPECT_EQ(sent.back().name, "createBackupFolder");
    EXPECT_EQ(sent.back().text("encryptionMode"), "None");
    EXPECT_TRUE(accounts.violations().empty());

    // The next attach finds it; creation is allowed no more.
    size_t before = accounts.commands().size();
    sync->attachFolder();
    ASSERT_TRUE(awaitCommands(before + 1));
    EXPECT_EQ(status(), "OK");
    EXPECT_EQ(accounts.commands().size(), before + 1);
}

TEST_F(SyncModuleTest, MissingFolderWithoutPermissionIsRecordedAsFailure) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setBackup(backupSettings("Default"));
    loginAndAttach();
    EXPECT_EQ(status(), "No backup folder exists for this device");
    EXPECT_EQ(statusId(), "Error");
    EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "No backup folder exists for this device");
    EXPECT_EQ(history("syncLastStatus/lastSyncRC"), "Failed");
    EXPECT_EQ(refusal(&SyncModule::checkModuleUp), "Backup failed: No backup folder exists for this device");
}

// A run's readiness check reads the folder's state text while the main
// thread writes it as attach answers come.
TEST_F(SyncModuleTest, StatusTextWrittenWhileARunChecksReadiness) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setBackup(backupSettings("Default"));
    loginAndAttach();
    ASSERT_EQ(refusal(&SyncModule::checkModuleUp), "Backup failed: No backup folder exists for this device");
    const int kRounds = 200;
    std::atomic<int> refused{0};
    std::thread run([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string why = refusal(&SyncModule::checkModuleUp);
            if (why == "Backup failed: Folder command aborted : Internal Error" ||
                why == "Backup failed: No backup folder exists for this device")
                ++refused;
        }
    });
    for (int i = 0; i < kRounds; ++i) sync->abortResponse(nullptr);
    run.join();
    EXPECT_EQ(refused.load(), kRounds);
    EXPECT_EQ(status(), "Folder command aborted : Internal Error");
}

// A login whose setup fails clears the module, which waits for the running
// run; a run that is just starting checks readiness meanwhile and must get
// through to end.
TEST_F(SyncModuleTest, FailedLoginWaitsForAStartingRunWithoutHoldingItsCheck) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setBackup(backupSettings("None"));
    LogCapture log;
    // The device has no name yet: the attach the login starts throws.
    ASSERT_TRUE(sync->trySetIsRunning(true));
    std::atomic<bool> loginDone{false}, runDone{false};
    std::thread run([&] {
        if (waitUntil([&] { return log.contains("close backup / restore"); }, std::chrono::seconds(30)))
            refusal(&SyncModule::checkModuleUp);
        sync->setIsRunning(false);
        runDone = true;
    });
    // The login runs here, on the module's own thread; should it hang on the
    // run, nothing could be torn down.
    std::thread watch([&] {
        if (waitUntil([&] { return loginDone.load(); }, std::chrono::seconds(60))) return;
        fprintf(stderr, "the login and the starting run deadlocked\n");
        fflush(nullptr);
        _exit(1);
    });
    bool threw = false;
    try {
        sync->connected(nullptr, nullptr, "127.0.0.1", nullptr, nullptr);
    } catch (const Exception&) {
        threw = true;
    }
    loginDone = true;
    watch.join();
    run.join();
    EXPECT_TRUE(runDone.load());
    EXPECT_TRUE(threw);
    // Cleared: the next login sets it up again.
    EXPECT_EQ(status(), "Failed to initialize backup module");
}

// Creation in the two encrypted modes: the stored key is PBKDF2 of the pass
// phrase and the stored salt; the portal's check code is the HMAC of the
// folder key that unwraps under it. Later attaches derive and replace nothing.
TEST_F(SyncModuleTest, EncryptedFolderCreationStoresTheDerivedKeyAndSalt) {
    ZYLOR_IN_NET_NAMESPACE();
    struct Case {
        const char* mode;
        const char* passPhrase;  // configured; the account's is "open sesame"
    } cases[] = {{"Default", nullptr}, {"Passphrase", "open sesame"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The portal gives the device it holds back: each case's has no
        // folder yet.
        accounts.forgetFolders();
        start();
        loginAndCreate(backupSettings(c.mode, c.passPhrase));
        ASSERT_EQ(status(), "OK");
        EXPECT_EQ(accounts.lastKeyCheck(), "");
        std::string secret = StringUtils::base64Decode(text("/config/backup/sharedSecret"));
        std::string salt = StringUtils::base64Decode(text("/config/backup/passPhraseSalt"));
        ASSERT_EQ(secret.size(), 32u);
        ASSERT_EQ(salt.size(), 4u);
        EXPECT_EQ(hex(secret), pbkdf2(c.passPhrase ? c.passPhrase : "", salt));
        testportal::DeviceAccounts::Folder folder;
        ASSERT_TRUE(accounts.folder(accounts.devices().back().name, folder));
        EXPECT_EQ(folder.salt, text("/config/backup/passPhraseSalt"));
        std::string folderKey =
            testportal::keyoracle::unwrap(secret, testportal::keyoracle::unbase64(folder.wrappedKey));
        ASSERT_EQ(folderKey.size(), 32u);
        EXPECT_EQ(folder.checkCode, hmacSha1(secret, folderKey, etc.path()));

        // A wrong pass phrase in the settings changes nothing: the stored key
        // serves, and stays.
        DataSet conf = backup();
        conf.set("passPhrase", DataSet("not the phrase"));
        setBackup(conf);
        size_t before = accounts.commands().size();
        sync->attachFolder();
        ASSERT_TRUE(awaitCommands(before + 2));
        EXPECT_EQ(status(), "OK");
        EXPECT_EQ(accounts.commands().back().name, "attachEncryptedFolder");
        EXPECT_EQ(StringUtils::base64Decode(text("/config/backup/sharedSecret")), secret);
        EXPECT_EQ(StringUtils::base64Decode(text("/config/backup/passPhraseSalt")), salt);
        EXPECT_TRUE(accounts.violations().empty());
        TearDown();
    }
}

// An encrypted folder met without a stored key: the pass phrase decides, and
// a folder of the other mode is named.
TEST_F(SyncModuleTest, EncryptedAttachChecksThePassPhraseAndTheMode) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    loginAndCreate(backupSettings("Passphrase", "open sesame"));
    ASSERT_EQ(status(), "OK");
    std::string secret = text("/config/backup/sharedSecret");

    struct Case {
        const char* mode;
        const char* passPhrase;
        const char* status;
    } cases[] = {
        {"Passphrase", "sesame", "The encryption passphrase is incorrect"},
        {"Default", nullptr,
         "You already have a passphrase protected backup. Select \"Use my own secret "
         "passphrase\", then enter your backup passphrase."},
        {"Passphrase", "open sesame", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Without the stored key the changed settings attach again.
        DataSet conf = backupSettings(c.mode, c.passPhrase);
        setBackup(conf);
        EXPECT_EQ(awaitStatus(), c.status);
        if (std::string(c.status) != "OK") {
            EXPECT_EQ(history("syncLastStatus/lastSyncResult"), c.status);
        }
    }
    // The right phrase derives the same key from the folder's salt.
    EXPECT_EQ(text("/config/backup/sharedSecret"), secret);
}

TEST_F(SyncModuleTest, FolderOfTheAutomaticKeyIsNamedToAPassPhraseDevice) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    loginAndCreate(backupSettings("Default"));
    ASSERT_EQ(status(), "OK");
    setBackup(backupSettings("Passphrase", "open sesame"));
    EXPECT_EQ(awaitStatus(),
              "You already have a backup secured by an automatically generated encryption key. "
              "Please select \"Use an automatically generated encryption key\".");
    EXPECT_EQ(statusId(), "Error");
}

// The backup-failed alert, once a day at most, read as event 20051.
TEST_F(SyncModuleTest, BackupFailedAlertTable) {
    ZYLOR_IN_NET_NAMESPACE();
    struct Case {
        const char* name;
        long uptimeDays;
        long lastSuccessDaysAgo;  // -1: none on record
        bool alertOn;
        bool disabled;
        bool running;
        size_t alerts;
    } cases[] = {
        {"uptime below the days", 5, 30, true, false, false, 0},
        {"seven days without success", 6, 7, true, false, false, 1},
        {"exactly six whole days", 6, 6, true, false, false, 0},
        {"alert off", 6, 7, false, false, false, 0},
        {"backups disabled", 6, 7, true, true, false, 0},
        {"a backup running", 6, 7, true, false, true, 0},
        {"no success on record", 6, -1, true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        DataSet conf = backupSettings("None");
        conf.set("isDisabled", DataSet(c.disabled));
        setBackup(conf);
        commit("/config/logging/alert/specificAlerts/BackupFailAlert", DataSet(c.alertOn));
        rs_update_uptime(nullptr);
        clock.advance(c.uptimeDays * 86400 - static_cast<long>(rs_uptime()) + 60);
        rs_update_uptime(nullptr);
        long now = static_cast<long>(clock.now());
        {
            std::lock_guard<std::mutex> lock(sync->getBackupHistoryMutex());
            if (c.lastSuccessDaysAgo >= 0)
                sync->getBackupHistory().set(
                    "lastSuccessfulSync", DataSet(tDateTime(now - c.lastSuccessDaysAgo * 86400 - 30)));
        }
        if (c.running) {
            ASSERT_TRUE(sync->trySetIsRunning(true));
        }
        sync->IdleHandler();
        if (c.running) sync->setIsRunning(false);
        ASSERT_EQ(eventCount(20051), c.alerts);
        if (c.alerts) {
            std::string details = events->withCode(20051)[0].details;
            long last = c.lastSuccessDaysAgo >= 0 ? now - c.lastSuccessDaysAgo * 86400 - 30
                                                  : now - static_cast<long>(rs_uptime());
            EXPECT_NE(details.find("LastSuccess:" + toString(tDateTime(last))), std::string::npos)
                << details;
            EXPECT_NE(details.find("Not connected to portal"), std::string::npos)
                << details;
            // As the API's readers see it.
            std::string logs = DataSet::toXML(db->get("/logs", nullptr, false));
            EXPECT_NE(logs.find(toString(tDateTime(last))), std::string::npos) << logs;
            // Once in 86400 seconds.
            clock.advance(86399);
            rs_update_uptime(nullptr);
            sync->IdleHandler();
            EXPECT_EQ(eventCount(20051), 1u);
            clock.advance(1);
            rs_update_uptime(nullptr);
            sync->IdleHandler();
            EXPECT_EQ(eventCount(20051), 2u);
        }
        TearDown();
    }
}

// The portal's GMT times become local times of the same moments, summer and
// winter alike (the epoch too), as Python's zoneinfo has them; in the hour
// that occurs twice, with the offset that tells the two apart.
TEST_F(SyncModuleTest, PortalHistoryTimesAreMadeLocalInSummerAndWinter) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    ScopedTimeZone tz("Europe/Berlin");
    const char* times[] = {"2021-07-01T10:00:00", "2021-01-15T23:30:00", "2021-03-28T00:59:59",
                           "2021-03-28T01:00:00", "2021-10-31T00:30:00", "2021-10-31T01:30:00",
                           "1970-01-01T00:00:00"};
    for (const char* gmt : times) {
        SCOPED_TRACE(gmt);
        std::string expected = cloudtest::runCommand(
            std::string("python3 -c \"from datetime import datetime, timezone; "
                        "from zoneinfo import ZoneInfo; "
                        "d = datetime.strptime('") + gmt +
            "', '%Y-%m-%dT%H:%M:%S').replace(tzinfo=timezone.utc)"
            ".astimezone(ZoneInfo('Europe/Berlin')); z = d.strftime('%z'); "
            "print(d.strftime('%Y-%m-%dT%H:%M:%S') + "
            "(z[:3] + ':' + z[3:] if d.replace(fold=1 - d.fold).utcoffset() != d.utcoffset() else ''))\"");
        ASSERT_TRUE(expected.size() == 19u || expected.size() == 25u) << expected;
        DataSet record = db->construct("BackupHistory");
        DataSet last = db->construct("SyncLastStatus");
        last.set("lastStartedSync", DataSet(gmt));
        last.set("lastEndedSync", DataSet(gmt));
        last.set("lastSyncResult", DataSet("Completed"));
        record.set("syncLastStatus", last);
        record.set("lastSuccessfulSync", DataSet(gmt));
        sync->setBackupHistory(record);
        EXPECT_EQ(history("syncLastStatus/lastStartedSync"), expected);
        EXPECT_EQ(history("syncLastStatus/lastEndedSync"), expected);
        EXPECT_EQ(history("lastSuccessfulSync"), expected);
        EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "Completed");
    }
    // A record without "syncLastStatus" is taken as it is.
    DataSet record(DataSet::OBJECT, "BackupHistory", nullptr, false);
    record.set("lastSuccessfulSync", DataSet("2021-07-01T10:00:00"));
    sync->setBackupHistory(record);
    EXPECT_EQ(history("lastSuccessfulSync"), "2021-07-01T10:00:00");
}

// The enabled include sets merged into the main set: a set without rules
// takes every file wherever it includes a folder, a leaf that repeats its
// parent goes, a disabled set takes no part.
TEST_F(SyncModuleTest, AppliedSettingsMergeTheEnabledSetsIntoTheMainSet) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    auto dir = [](const char* name, bool included, const std::string& children) {
        return "<obj class=\"DirEntry\"><att id=\"name\"><val>" + std::string(name) +
               "</val></att><att id=\"isIncluded\"><val>" + (included ? "true" : "false") +
               "</val></att>" +
               (children.empty() ? "" : "<att id=\"children\"><list>" + children + "</list></att>") +
               "</obj>";
    };
    auto set = [](const char* name, bool enabled, const std::string& tree, const char* rules) {
        return "<obj class=\"BackupSet\"><att id=\"name\"><val>" + std::string(name) +
               "</val></att><att id=\"isEnabled\"><val>" + (enabled ? "true" : "false") +
               "</val></att><att id=\"directoryTree\">" + tree + "</att>" +
               (rules ? std::string("<att id=\"filterRules\"><list><obj class=\"FilterRule\">"
                                    "<att id=\"fileExtensions\"><list><val>") +
                            rules + "</val></list></att></obj></list></att>"
                      : "") +
               "</obj>";
    };
    std::string sets =
        "<list>" +
        set("Pictures", true, dir("root", false, dir("share1", false, dir("docs", true, ""))), "jpg") +
        set("Everything", true, dir("root", false, dir("share1", true, "")), nullptr) +
        set("Off", false, dir("root", false, dir("share2", true, "")), nullptr) + "</list>";
    DataSet conf = backupSettings("None");
    DataSet policy = db->construct("BackupPolicy");
    policy.set("includeSets", DataSet::fromXML(sets));
    conf.set("backupPolicy", policy);
    setBackup(conf);

    DataSet root = sync->getIncludeSet().get("directoryTree");
    EXPECT_EQ(sync->getIncludeSet().get("name").value(), "mainBackupSet");
    DataSet children = root.get("children");
    ASSERT_EQ(children.length(), 1) << DataSet::toXML(root);
    DataSet share = children.get(0);
    EXPECT_EQ(share.get("name").value(), "share1");
    EXPECT_EQ(share.get("isIncluded").value(), "true");
    EXPECT_EQ(share.get("filterRules"), DataSet::NullDataSet);
    EXPECT_EQ(share.get("children"), DataSet::NullDataSet) << DataSet::toXML(root);
    EXPECT_EQ(sync->getExcludeSet().get("directoryTree").get("children"), DataSet::NullDataSet);

    // A limit registers the throttling task with the scheduler; none takes
    // it out again. The backup task beside it is scheduled from the
    // settings, the link up or not.
    auto scheduled = [&] {
        std::vector<std::string> names;
        DataSet entries = db->get("/proc/schedtasks", nullptr, false);
        for (int i = 0; i < entries.length(); ++i) names.push_back(entries.get(i).get("name").value());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(scheduled(), std::vector<std::string>({"Backup"}));
    DataSet throttling = db->construct("BackupThrottling");
    throttling.set("kbitsPerSecond", DataSet(1000));
    conf = backup();
    conf.set("throttling", throttling);
    setBackup(conf);
    EXPECT_EQ(scheduled(), std::vector<std::string>({"Backup", "ThrottledTask"}));
    conf = backup();
    conf.set("throttling", DataSet::NullDataSet);
    setBackup(conf);
    EXPECT_EQ(scheduled(), std::vector<std::string>({"Backup"}));
}

// The folders offered for backup reach the module with each application of
// the settings: the volumes' caches open, entries of shares that are gone
// leave the stored tree, and a lost volume closes and reopens the module.
TEST_F(SyncModuleTest, StorageUpdateOpensCachesAndPrunesGoneShares) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir storage("sync-storage");
    storage.makeDir("share1");
    storage.makeDir("share2");
    ScopedEnv storageEnv("ZYLOR_STORAGEDIR", storage.path().c_str());
    start();
    StaticLogicalFileSystem folders(db.get());
    folders.registerListener(sync.get());

    DataSet conf = backupSettings("None");
    conf.set("directoryTree",
             DataSet::fromXML("<obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
                              "<att id=\"children\"><list>"
                              "<obj class=\"DirEntry\"><att id=\"name\"><val>share1</val></att></obj>"
                              "<obj class=\"DirEntry\"><att id=\"name\"><val>gone</val></att></obj>"
                              "</list></att></obj>"));
    setBackup(conf);
    for (const char* share : {"share1", "share2"})
        EXPECT_EQ(access((storage.path() + "/" + share + "/.zylor/cloudCache.db").c_str(), F_OK), 0)
            << share;
    DataSet children = db->get("/config/backup/directoryTree/children", nullptr, false);
    ASSERT_EQ(children.length(), 1) << DataSet::toXML(backup());
    EXPECT_EQ(children.get(0).get("name").value(), "share1");

    // A volume gone: the module is stopped and started again, still open.
    ASSERT_EQ(system(("rm -rf '" + storage.path() + "/share2'").c_str()), 0);
    conf = backup();
    conf.set("isDisabled", DataSet(true));
    setBackup(conf);
    EXPECT_FALSE(sync->isClosed());
    EXPECT_EQ(procItem("/proc/backup/backupStatus", "isDisabled"), "true");
    folders.registerListener(nullptr);
}

// The command line's debug flag reaches the cache of every volume: with it
// on, a cache file that is no database any more stays for a look; with it
// off, each is replaced by an empty one.
TEST_F(SyncModuleTest, DebugModeReachesTheCacheOfEveryVolume) {
    ZYLOR_IN_NET_NAMESPACE();
    TempDir storage("sync-storage");
    const std::vector<std::string> shares = {"share1", "share2", "share3"};
    for (const std::string& share : shares) storage.makeDir(share);
    ScopedEnv storageEnv("ZYLOR_STORAGEDIR", storage.path().c_str());
    start();
    StaticLogicalFileSystem folders(db.get());
    folders.registerListener(sync.get());
    setBackup(backupSettings("None"));
    const std::string junk(100, 'j');
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        sync->setDebugMode(debug);
        // Overwritten in place: the open connection meets the junk at once.
        for (const std::string& share : shares) {
            std::fstream f(storage.path() + "/" + share + "/.zylor/cloudCache.db",
                           std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(f.is_open()) << share;
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        sync->clearCache();
        for (const std::string& share : shares) {
            std::string head = readFile(storage.path() + "/" + share + "/.zylor/cloudCache.db").substr(0, 15);
            EXPECT_EQ(head, debug ? junk.substr(0, 15) : "SQLite format 3") << share;
        }
    }
    folders.registerListener(nullptr);
}

// A run holds the module when the management connection comes back: the
// backup connection opens, the portal grants the session, the backup clients
// and the sampler come up; the first idle call after the run closes it.
TEST_F(SyncModuleTest, BackupConnectionOpensForARunAndClosesAfterIt) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    loginAndCreate(backupSettings("None"));
    ASSERT_EQ(status(), "OK");
    EXPECT_EQ(refusal(&SyncModule::checkBackupModuleUp), "Failed to start a backup session");

    ASSERT_TRUE(sync->trySetIsRunning(true));
    EXPECT_FALSE(sync->trySetIsRunning(false));
    // A failed check still ends the "run": the module's end waits for it.
    struct RunEnd {
        SyncModule* module;
        ~RunEnd() {
            if (module->isRunning()) module->setIsRunning(false);
        }
    } runEnd{sync.get()};
    db->executeCommand("/status/services", "reconnect", nullptr, "admin");
    auto sessionUp = [&] { return refusal(&SyncModule::checkBackupModuleUp) == "(none)"; };
    ASSERT_TRUE(runUntil(sessionUp)) << status();
    EXPECT_TRUE(sync->isConnected());
    EXPECT_TRUE(sync->getSpeedHandler()->isSampling());
    const testportal::PortalCommand* session = nullptr;
    std::vector<testportal::PortalCommand> sent = accounts.commands();
    for (const testportal::PortalCommand& c : sent)
        if (c.name == "addNewSession") session = &c;
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->text("backupSessionID"), "session-" + accounts.devices()[0].name);
    EXPECT_EQ(session->text("serverName"), "127.0.0.1");
    // The attach that came with the login kept the running folder.
    EXPECT_TRUE(sync->isFolderInitialized());
    EXPECT_TRUE(accounts.violations().empty());

    // The portal drops the backup connection: the management connection is
    // taken down too (from the reader thread, through the main loop), and
    // comes back.
    std::shared_ptr<testportal::PortalConnection> links[3];
    for (auto& link : links) ASSERT_TRUE(link = portal995->awaitConnection());
    size_t failed = eventCount(20023);
    links[2]->drop();
    ASSERT_TRUE(runUntil([&] { return eventCount(20023) > failed; })) << state();
    EXPECT_NE(events->withCode(20023).back().details.find("Connection terminated during backup"),
              std::string::npos);
    EXPECT_FALSE(sync->isConnected());
    advance(31);
    ASSERT_TRUE(runUntil(sessionUp)) << status();

    // The run ends: the connection stays until the next idle call.
    sync->setIsRunning(false);
    EXPECT_TRUE(sync->isConnected());
    sync->IdleHandler();
    EXPECT_FALSE(sync->isConnected());
    EXPECT_FALSE(sessionUp());
    // The sampler lets go of the connection's stream with it.
    EXPECT_FALSE(sync->getSpeedHandler()->isSampling());
    runUntil([] { return false; }, 300);
    EXPECT_EQ(status(), "OK");
}

// Answers of the portal's own making: a refused creation leaves the history
// alone; the history an attach brings reschedules the backup task, and a
// transient failure of the last backup starts one at once under an interval
// schedule only, begun in the turn that attaches (no scheduler tick here).
TEST_F(SyncModuleTest, AttachAnswersRescheduleTheBackupTask) {
    ZYLOR_IN_NET_NAMESPACE();
    ScopedTimeZone tz("UTC");
    start();
    std::mutex lock;
    std::map<std::string, std::string> scripted;  // command name to answer body
    portal995->setAapiHandler([&](const testportal::AapiRequest& r) {
        std::string name = testportal::commandName(r);
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = scripted.find(name);
            if (it != scripted.end()) return testportal::AapiAnswer::respond(200, it->second);
        }
        return accounts.handle(r);
    });
    auto script = [&](const std::string& name, const std::string& body) {
        std::lock_guard<std::mutex> guard(lock);
        scripted[name] = body;
    };
    setBackup(backupSettings("None"));
    sync->setShouldCreateFolder(true);
    script("createBackupFolder", "<obj><att id=\"rc\"><val>3</val></att></obj>");
    loginAndAttach();
    EXPECT_EQ(status(), "Create folder failed: Folder already exists");
    EXPECT_EQ(history("syncLastStatus/lastSyncResult"), "Not connected to portal");

    auto withHistory = [](const char* rc) {
        return std::string("<obj><att id=\"rc\"><val>0</val></att><att id=\"folderID\"><val>7</val></att>"
                           "<att id=\"backupHistory\"><obj><att id=\"syncLastStatus\"><obj>"
                           "<att id=\"lastStartedSync\"><val>2021-07-01T10:00:00</val></att>"
                           "<att id=\"lastSyncRC\"><val>") +
               rc + "</val></att></obj></att></obj></att></obj>";
    };
    // The newest background task of a backup run, 0 none.
    auto newestRun = [&] {
        int newest = 0;
        DataSet list = db->get("/proc/bgtasks", nullptr, false);
        for (DataSet::Iterator it = list.begin(); it != list.end(); ++it)
            if ((*it).get("name").value() == "Backup") newest = std::max(newest, (*it).get("id").intValue(0));
        return newest;
    };
    struct Case {
        const char* rc;
        const char* mode;  // of the backup schedule
        long lastStart;
        int triggers;
    } cases[] = {
        {"OK", "Interval", 1625133600, 0},
        {"TransientError", "Window", 0, 0},
        {"TransientError", "Interval", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rc) + " " + c.mode);
        DataSet conf = backup();
        DataSet schedule = conf.get("schedule");
        schedule.set("mode", DataSet(c.mode));
        DataSet window = db->construct("WindowSchedule");
        window.set("start", DataSet("01:00:00"));
        window.set("end", DataSet("05:00:00"));
        schedule.set("window", window);
        conf.set("schedule", schedule);
        // The changed settings attach again; that answer comes first, and
        // starts nothing.
        script("attachFolder", withHistory("OK"));
        setBackup(conf);
        awaitStatus();
        script("attachFolder", withHistory(c.rc));
        int triggersBefore = sync->getSyncManager()->triggerCalls();
        int setsBefore = sync->getSyncManager()->setTaskCalls();
        int runBefore = newestRun();
        sync->attachFolder();
        ASSERT_TRUE(runUntil([&] { return sync->getSyncManager()->setTaskCalls() > setsBefore; }))
            << status();
        EXPECT_EQ(status(), "OK");
        EXPECT_EQ(sync->getSyncManager()->lastStart(), c.lastStart);
        EXPECT_EQ(sync->getSyncManager()->triggerCalls() - triggersBefore, c.triggers);
        EXPECT_EQ(newestRun() > runBefore, c.triggers > 0);
        EXPECT_EQ(history("syncLastStatus/lastStartedSync"), "2021-07-01T10:00:00");
        // The run begun (here it fails: no storage) ends before the next.
        ASSERT_TRUE(runUntil([&] { return !sync->getSyncManager()->isTaskRunning(); }));
    }
}

// Settings that arrive after the login attach at once.
TEST_F(SyncModuleTest, SettingsAfterTheLoginAttachAtOnce) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setAccount("127.0.0.1", "alice", "wonderland");
    ASSERT_TRUE(awaitState("Connected")) << state();
    EXPECT_EQ(status(), "Backup module is not initialized");
    for (const testportal::PortalCommand& c : accounts.commands()) EXPECT_NE(c.name, "attachFolder");
    sync->setShouldCreateFolder(true);
    setBackup(backupSettings("None"));
    EXPECT_EQ(awaitStatus(), "OK");
    EXPECT_EQ(accounts.commands().back().name, "createBackupFolder");
}
