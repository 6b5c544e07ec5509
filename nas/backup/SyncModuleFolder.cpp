// The backup folder: its attach, creation and encrypted attach, the keys and
// their storage in the backup settings, the answers' texts and history.

#include <cstring>
#include <memory>

#include "cloud/CloudFolder.h"
#include "common/CallbackGuard.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libaapi/AAPIRequest.h"
#include "libmodules/TaskSchedule.h"
#include "nas/backup/BackupTask.h"
#include "nas/backup/SnapshotList.h"
#include "nas/backup/SyncManager.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/backup/UnfinishedList.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/ManagementModule.h"

using backupdata::item;

namespace {

const int kRequestAttach = 0;
const int kRequestAttachEncrypted = 1;
const int kRequestCreate = 2;

const int kModeNone = 0;
const int kModeDefault = 1;
const int kModePassphrase = 2;

// Base64 text that must decode to exactly size bytes.
std::string decodeExactly(const std::string& text, size_t size, const char* what) {
    std::string bytes = StringUtils::base64Decode(text);
    if (bytes.size() != size)
        throw Exception(std::string("Invalid ") + what + ": " + std::to_string(bytes.size()) +
                        " bytes instead of " + std::to_string(size));
    return bytes;
}

}  // namespace

int SyncModule::encryptionMode() {
    DataSet mode = setting("/config/backup/encryptionMode");
    return mode == DataSet::NullDataSet ? -1 : enumOrdinal("EncryptionMode", mode.value());
}

std::string SyncModule::passPhrase(int mode) {
    if (mode == kModeDefault) return "";
    DataSet phrase = setting("/config/backup/passPhrase");
    if (phrase == DataSet::NullDataSet) throw Exception("Failed to get passPhrase");
    return Password(phrase.value()).getClear();
}

void SyncModule::attachFolder(bool mayCreate) {
    mShouldCreateFolder = mayCreate;
    // Without an account there is no link, nor a device name to send.
    if (!mManagementModule || !mManagementModule->getZYTPConnector())
        throw Exception("Failed to attach folder: no portal account is configured");
    if (attachFolder()) return;
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    throw Exception(mStatusMsg);
}

bool SyncModule::attachFolder() {
    setStatusMsg(kAttaching);
    mFolderRequest = kRequestAttach;
    // A request that can't go out gets no answer: the attach failed.
    if (!mManagementModule || !mManagementModule->sendAttachFolder(this)) {
        setStatusMsg("Failed to attach folder: no connection to the portal");
        folderRequestEnded();
        return false;
    }
    mFolderAnswerDue = true;
    return true;
}

void SyncModule::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                             const std::string& body) {
    // The answer may send the next request of the attach.
    mFolderAnswerDue = false;
    try {
        handleFolderAnswer(response, body);
    } catch (const Exception& e) {
        // Also an answer that is no XML: the attach ends, it is not left
        // "Attaching".
        setStatusMsg("Failed with error " + e.details());
        recordFailure();
        DlogFunc(1, "Failed with error %s", e.details().c_str());
    }
    if (!mFolderAnswerDue) folderRequestEnded();
}

void SyncModule::handleFolderAnswer(const AAPIResponse& response, const std::string& body) {
    // A refusal may come without a body.
    DataSet answer = body.empty() ? DataSet::NullDataSet : DataSet::fromXML(body);
    if (static_cast<int>(response.getRc()) != 200) {
        setStatusMsg("Failed to attach folder: Internal Error");
        if (answer != DataSet::NullDataSet)
            setStatusMsg("Failed to attach folder: " + item(answer, "msg").value("unknown problem"));
        DlogFunc(1, "Error Response: %s", mStatusMsg.c_str());
        return;
    }
    DataSet rcValue = item(answer, "rc");
    if (rcValue == DataSet::NullDataSet) {
        setStatusMsg("Invalid Portal response code");
        DlogFunc(1, "rcvResponse: %s", mStatusMsg.c_str());
        return;
    }
    int rc = rcValue.intValue();
    switch (mFolderRequest) {
        case kRequestAttach: {
            bool keepPermission = false;
            if (rc == 0) {
                DlogFunc(4, "Attach folder completed successfuly");
                createCloudFolder(answer);
            } else if (rc == 4) {
                keepPermission = !handleEncryptedFolderAnswer(answer);
            } else if (rc == 1 && mShouldCreateFolder) {
                mShouldCreateFolder = false;
                createFolder();
            } else {
                setAttachFolderErrorMsg(rc);
            }
            if (!keepPermission) mShouldCreateFolder = false;
            break;
        }
        case kRequestAttachEncrypted:
        case kRequestCreate: {
            bool create = mFolderRequest == kRequestCreate;
            if (rc != 0) {
                if (create) setCreateFolderErrorMsg(rc);
                else setAttachFolderErrorMsg(rc);
                break;
            }
            DlogFunc(4, create ? "Create folder completed successfuly"
                               : "Attach encrypted folder completed successfuly");
            setEncryptionConf();
            createCloudFolder(answer);
            break;
        }
    }
}

bool SyncModule::handleEncryptedFolderAnswer(DataSet& answer) {
    DataSet key = item(answer, "encryptedFolderKey");
    DataSet salt = item(answer, "passPhraseSalt");
    if (key == DataSet::NullDataSet || salt == DataSet::NullDataSet) {
        setStatusMsg(key == DataSet::NullDataSet ? "Failed to fetch the encrypted Folder Key"
                                                 : "Failed to fetch the passphrase salt");
        DlogFunc(1, "rcvResponse: %s", mStatusMsg.c_str());
        recordFailure();
        return true;
    }
    DataSet portalMode = item(answer, "encryptionMode");
    if (portalMode != DataSet::NullDataSet) {
        int mode = portalMode.intValue();
        int configured = encryptionMode();
        if (configured >= 0 && configured != mode) {
            setStatusMsg(mode == kModeDefault
                    ? "You already have a backup secured by an automatically generated encryption "
                      "key. Please select \"Use an automatically generated encryption key\"."
                    : "You already have a passphrase protected backup. Select \"Use my own secret "
                      "passphrase\", then enter your backup passphrase.");
            DlogFunc(1, "rcvResponse: %s", mStatusMsg.c_str());
            recordFailure();
            return false;
        }
    }
    attachEncryptedFolder(key.value(),
                          decodeExactly(salt.value(), folderkeys::kSaltSize, "passPhraseSalt"));
    return true;
}

void SyncModule::passPhraseKeyFor(const std::string& salt, char* key) {
    DataSet secret = setting("/config/backup/sharedSecret");
    if (secret != DataSet::NullDataSet) {
        std::string stored = decodeExactly(secret.value(), folderkeys::kKeySize, "sharedSecret");
        memcpy(key, stored.data(), folderkeys::kKeySize);
        return;
    }
    int mode = encryptionMode();
    if (mode != kModeDefault && mode != kModePassphrase)
        throw Exception("Configuration error: encryption mode is not correct");
    folderkeys::deriveKey(passPhrase(mode), salt.data(), salt.size(), key);
}

void SyncModule::attachEncryptedFolder(const std::string& wrappedKey, const std::string& salt) {
    char passPhraseKey[folderkeys::kKeySize];
    passPhraseKeyFor(salt, passPhraseKey);
    mFolderRequest = kRequestAttachEncrypted;
    char folderKey[folderkeys::kKeySize];
    ManagementModule::getFolderKey(wrappedKey.c_str(), passPhraseKey, folderKey);
    memcpy(mFolderKey, folderKey, sizeof(mFolderKey));
    memcpy(mPassPhraseKey, passPhraseKey, sizeof(mPassPhraseKey));
    memcpy(mPassPhraseSalt, salt.data(), sizeof(mPassPhraseSalt));
    if (!mManagementModule->sendEncryptedAttachFolder(folderKey, passPhraseKey, this))
        setStatusMsg("Failed to attach folder: no connection to the portal");
    else
        mFolderAnswerDue = true;
}

void SyncModule::createFolder() {
    int mode = encryptionMode();
    if (mode == kModeNone) {
        mFolderRequest = kRequestCreate;
        if (!mManagementModule->sendCreateFolder(kModeNone, nullptr, nullptr, nullptr, this))
            setStatusMsg("Failed to create folder: no connection to the portal");
        else
            mFolderAnswerDue = true;
        return;
    }
    if (mode != kModeDefault && mode != kModePassphrase)
        throw Exception("Configuration error: encryption mode is not correct");
    char passPhraseKey[folderkeys::kKeySize];
    char salt[folderkeys::kSaltSize];
    DataSet secret = setting("/config/backup/sharedSecret");
    if (secret == DataSet::NullDataSet) {
        std::string phrase = passPhrase(mode);
        if (!folderkeys::randomBytes(salt, sizeof(salt))) throw Exception("Failed to create rand salt");
        folderkeys::deriveKey(phrase, salt, sizeof(salt), passPhraseKey);
    } else {
        std::string stored = decodeExactly(secret.value(), folderkeys::kKeySize, "sharedSecret");
        memcpy(passPhraseKey, stored.data(), sizeof(passPhraseKey));
        DataSet storedSalt = setting("/config/backup/passPhraseSalt");
        if (storedSalt == DataSet::NullDataSet) throw Exception("Failed to get passPhraseSalt");
        std::string bytes = decodeExactly(storedSalt.value(), folderkeys::kSaltSize, "passPhraseSalt");
        memcpy(salt, bytes.data(), sizeof(salt));
    }
    memcpy(mPassPhraseKey, passPhraseKey, sizeof(mPassPhraseKey));
    memcpy(mPassPhraseSalt, salt, sizeof(mPassPhraseSalt));
    ManagementModule::createFolderKey(mFolderKey);
    mFolderRequest = kRequestCreate;
    if (!mManagementModule->sendCreateFolder(mode, mPassPhraseKey, mFolderKey, mPassPhraseSalt, this))
        setStatusMsg("Failed to create folder: no connection to the portal");
    else
        mFolderAnswerDue = true;
}

void SyncModule::setEncryptionConf() {
    if (encryptionMode() == kModeNone) return;
    DataSet conf = setting(kSettingsPath);
    if (conf == DataSet::NullDataSet) throw Exception("Failed to get backup configuration");
    if (item(conf, "sharedSecret") != DataSet::NullDataSet) return;
    try {
        std::unique_ptr<DBTransaction> txn = mDatabase->startTransaction("");
        conf.set("sharedSecret",
                 DataSet(StringUtils::base64Encode(mPassPhraseKey, sizeof(mPassPhraseKey)).c_str()));
        conf.set("passPhraseSalt",
                 DataSet(StringUtils::base64Encode(mPassPhraseSalt, sizeof(mPassPhraseSalt)).c_str()));
        mDatabase->set(kSettingsPath, conf, txn.get(), true);
        if (!mDatabase->commit(txn)) throw Exception("commit refused");
    } catch (const Exception&) {
        throw Exception("Failed to set keys in DB");
    }
    // Nothing is lost: every attach without them derives the same keys
    // from the pass phrase and the salt the portal keeps with the folder.
    if (mDatabase->lastCommitUnstored())
        DlogFunc(DLOG_WARNING, "The backup folder's keys: %s; the next attach derives them again",
                 DB::kNotStored);
}

void SyncModule::createCloudFolder(DataSet answer) {
    bool encrypted = setting("/config/backup/sharedSecret") != DataSet::NullDataSet;
    createCloudFolder(answer, encrypted, encrypted ? mFolderKey : nullptr);
}

void SyncModule::attached(DataSet result, bool encrypted, char* folderKey) {
    createCloudFolder(result, encrypted, folderKey);
}

void SyncModule::createCloudFolder(DataSet answer, bool encrypted, const char* folderKey) {
    try {
        SchemaClass* cls = mDatabase->getSchema()->getClass("AttachFolderPortalResult");
        DataSet context;
        if (!cls->validate(answer, nullptr, TypeInterface::EH_STRICT, context, nullptr))
            throw Exception("the portal's answer is not valid");
        DataSet folderID = item(answer, "folderID");
        if (folderID == DataSet::NullDataSet) {
            setStatusMsg("Failed to get folder ID from portal's response");
            DlogFunc(1, "createCloudFolder: %s", mStatusMsg.c_str());
            return;
        }
        DataSet history = item(answer, "backupHistory");
        bool portalCompleted = false;
        const std::string folder = folderIdentity(folderID.intValue());
        {
            std::lock_guard<std::mutex> lock(mHistoryMutex);
            mFolderName = folder;
        }
        if (history == DataSet::NullDataSet) {
            // The record in hand is another folder's, or this one's as an
            // earlier attach brought it: neither is what this folder holds.
            std::lock_guard<std::mutex> lock(mHistoryMutex);
            startFolderHistory(mFolderRequest == kRequestCreate
                                   ? nullptr
                                   : "Backup history details were not received from portal");
        } else {
            portalCompleted = backupdata::endedComplete(item(history, "syncLastStatus"));
            DataSet copy = history.clone();
            setBackupHistory(copy);
        }
        bool folderSet = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
            if (!mIsRunning) {
                mCloudFolder->init(folderID.intValue(), true, encrypted, encrypted ? folderKey : nullptr);
                mFolderReady = true;
                folderSet = true;
                DlogFunc(4, "Set folder finished successfuly . encrypted %s", encrypted ? "true" : "false");
            }
        }
        // Before a backup this attach starts makes a snapshot of its own.
        if (folderSet && portalCompleted) confirmPortalEnd();
        {
            std::lock_guard<std::recursive_mutex> lock(mModuleMutex);
            setSyncManagerTask();
        }
        // In the turn that attached the folder: whoever sees it attached
        // sees the start due now (a retry, the one a restart runs again)
        // under way, not still to come.
        mSyncManager->startDueNow();
    } catch (const Exception& e) {
        setStatusMsg("Failed to create the backup folder - " + e.details());
        DlogFunc(1, "createCloudFolder: %s", mStatusMsg.c_str());
    }
}

std::string SyncModule::folderIdentity(long long folderID) {
    DataSet services = setting("/config/services");
    return item(services, "user").value("") + "@" + item(services, "serverName").value("") + " folder " +
           std::to_string(folderID);
}

bool SyncModule::ownRunHere() const {
    if (mOwnLastRun == DataSet::NullDataSet) return false;
    // A record kept before runs were marked with their folder counts as
    // this one's.
    std::string folder = item(mOwnLastRun, "folder").value("");
    return folder.empty() || folder == mFolderName;
}

DataSet SyncModule::ownRunShown() const {
    DataSet shown = mOwnLastRun.clone();
    if (shown != DataSet::NullDataSet && shown.isExist("folder")) shown.remove("folder");
    return shown;
}

void SyncModule::startFolderHistory(const char* text) {
    DataSet fresh = mDatabase->construct("BackupHistory");
    fresh.set("totalFiles", DataSet(0));
    fresh.set("totalSize", DataSet(0LL));
    DataSet quota = item(mBackupHistory, "portalQuotaData");
    if (quota != DataSet::NullDataSet) fresh.set("portalQuotaData", quota.clone());
    mBackupHistory = fresh;
    mPortalLastRun = DataSet::NullDataSet;
    if (ownRunHere()) {
        mBackupHistory.set("syncLastStatus", ownRunShown());
        return;
    }
    // A folder just made holds no run: there is no last status to give.
    if (text) setHistoryResult(text, GENERIC_RC_FAILED);
}

bool SyncModule::portalRecordStands() {
    if (mPortalLastRun == DataSet::NullDataSet) return false;
    // A run of the device's own into this folder that ended since, other
    // than one its stop cut off, is the last backup whatever the portal's
    // record says.
    return !ownRunHere() || !backupdata::endedSince(mOwnLastRun, mPortalLastRun) ||
           item(mOwnLastRun, "lastSyncResult").value("") == kRunInterrupted;
}

void SyncModule::confirmPortalEnd() {
    {
        // The latest snapshot, the finished one or later, can be unfinished
        // only when a backup after the finished one was cut off (marked).
        std::lock_guard<std::mutex> lock(mUnfinishedLock);
        bool doubt = false;
        for (const std::string& id : mUnfinished)
            doubt = doubt || mFinishedSnapshot.empty() || !backupdata::snapshotAfter(mFinishedSnapshot, id);
        if (!doubt) return;
    }
    std::string current;
    try {
        current = getCurrentSnapshot();
    } catch (const Exception& e) {
        DlogFunc(DLOG_WARNING, "The portal's record of the last backup is not confirmed: %s", e.what());
        // The list may mark the snapshot the record calls complete: the
        // status says neither is known.
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (!portalRecordStands()) return;
        DataSet last = mPortalLastRun.clone();
        const std::string said = item(last, "lastSyncResult").value("");
        mBackupHistory.set("syncLastStatus", last);
        last = mBackupHistory.get("syncLastStatus");
        last.set("lastSyncResult", DataSet(("Not confirmed: the portal's record says \"" + said +
                                            "\", but which snapshot that backup ended can't be read (" +
                                            e.what() + ")").c_str()));
        last.set("lastSyncRC", DataSet(enumString("GenericRC", GENERIC_RC_TRANSIENT_ERROR).c_str()));
        return;
    }
    // The portal's latest snapshot is the current one, and the device ends
    // a snapshot complete only once its backup sent all it had to.
    if (!isUnfinishedSnapshot(current)) return;
    {
        std::lock_guard<std::mutex> lock(mUnfinishedLock);
        unfinishedlist::remove(mUnfinished, current);
        mFinishedSnapshot = current;
        DlogFunc(DLOG_INFO, "Snapshot %s: the portal ended it complete, as its backup asked: it is finished",
                 current.c_str());
        if (storeUnfinishedLocked(mUnfinished, mFinishedSnapshot) != 0)
            DlogFunc(DLOG_WARNING, "Snapshot %s is finished, but the store did not take it", current.c_str());
    }
    // The run the device took for cut off by its stop is that one: the
    // portal's record is the last backup, for the next start too.
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        if (!portalRecordStands()) return;
        mBackupHistory.set("syncLastStatus", mPortalLastRun.clone());
        keepOwnLastRun(mPortalLastRun);
    }
    storeOwnLastRun();
}

namespace {

// When the last run started (0 when none is known, or when it failed for a
// passing reason: its retry is due, not the next interval); startNow when
// an interval schedule is to run at once for that failure.
long lastStartOf(const DataSet& last, DataSet schedule, bool disabled, bool& startNow) {
    long lastStart = 0;
    startNow = false;
    if (last == DataSet::NullDataSet || !last.isExist("lastStartedSync")) return 0;
    DataSet started = item(last, "lastStartedSync");
    if (started != DataSet::NullDataSet) lastStart = tDateTime(started.value()).longVal();
    DataSet rc = item(last, "lastSyncRC");
    if (rc != DataSet::NullDataSet && enumOrdinal("GenericRC", rc.value()) == GENERIC_RC_TRANSIENT_ERROR) {
        DlogFunc(4, "Backup finished with transient error. Ignore last run time");
        lastStart = 0;
        TaskSchedule parsed;
        std::string message;
        parsed.toStruct(schedule, message);
        startNow = parsed.mode == SCHEDULE_INTERVAL && !disabled;
    }
    return lastStart;
}

}  // namespace

void SyncModule::scheduleBeforeAttach() {
    DataSet last;
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        last = mOwnLastRun == DataSet::NullDataSet ? DataSet::NullDataSet : mOwnLastRun.clone();
    }
    bool startNow = false;
    // A run now would only meet a link still on its way: the attach starts
    // the one a passing failure asks for.
    mSyncManager->setTask(lastStartOf(last, setting("/config/backup/schedule"),
                                      setting("/config/backup/isDisabled").boolValue(false), startNow));
}

void SyncModule::setSyncManagerTask() {
    DataSet last;
    {
        std::lock_guard<std::mutex> lock(mHistoryMutex);
        last = item(mBackupHistory, "syncLastStatus");
        if (last != DataSet::NullDataSet) last = last.clone();
    }
    bool startNow = false;
    long lastStart = lastStartOf(last, setting("/config/backup/schedule"),
                                 setting("/config/backup/isDisabled").boolValue(false), startNow);
    mSyncManager->setTask(lastStart);
    // A run under way (or waiting for this attach) is that start; with the
    // link down it would only fail again and spend a retry: the attach
    // starts it.
    BackupTask* task = mSyncManager->getBackupTask();
    if (startNow && ((task && task->isTaskRunning()) || !mConnected)) startNow = false;
    if (startNow) {
        DlogFunc(4, "Last backup finished with transient error. Start backup now");
        mSyncManager->triggerTask();
    }
}

void SyncModule::setStatusMsg(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mConnectionMutex);
    mStatusMsg = text;
}

void SyncModule::recordFailure() {
    std::lock_guard<std::mutex> lock(mHistoryMutex);
    // A refused attach is no backup's result: a run on record stays the
    // last backup, and the folder's state says why the attach failed.
    if (item(mBackupHistory, "syncLastStatus/lastEndedSync") != DataSet::NullDataSet) return;
    setHistoryResult(mStatusMsg, GENERIC_RC_FAILED);
}

void SyncModule::setAttachFolderErrorMsg(int rc) {
    switch (rc) {
        case 1: setStatusMsg("No backup folder exists for this device"); break;
        case 2: setStatusMsg("Internal server error"); break;
        case 3: setStatusMsg("Permission denied"); break;
        case 4: setStatusMsg("Folder encrypted"); break;
        case 5: setStatusMsg("The encryption passphrase is incorrect"); break;
        default: setStatusMsg("Unknown error"); break;
    }
    if (rc == 4) {
        DlogFunc(4, "rcvResponse: %s", mStatusMsg.c_str());
        return;
    }
    DlogFunc(1, "rcvResponse: %s", mStatusMsg.c_str());
    recordFailure();
}

void SyncModule::setCreateFolderErrorMsg(int rc) {
    switch (rc) {
        case 1: setStatusMsg("Create folder failed: Internal server error"); break;
        case 2: setStatusMsg("Create folder failed: Permission denied"); break;
        case 3: setStatusMsg("Create folder failed: Folder already exists"); break;
        default: setStatusMsg("Create folder failed: Unknown error"); break;
    }
    DlogFunc(1, "rcvResponse: %s", mStatusMsg.c_str());
}

void SyncModule::abortResponse(const AAPIRequest* request) {
    mShouldCreateFolder = false;
    setStatusMsg("Folder command aborted : Internal Error");
    DlogFunc(4, "Request ABORTED %s", request ? request->toString().c_str() : "");
    folderRequestEnded();
}
