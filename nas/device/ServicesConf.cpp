#include "nas/device/ServicesConf.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "common/Dlog.h"
#include "common/case_insensitive_less.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"
#include "nas/device/StaticLogicalFileSystem.h"
#include "nas/portal/ManagementModule.h"
#include "nas/portal/SecretAccount.h"

namespace {

const char kClass[] = "Config";
const char* const kMethods[] = {"easyServicesSet", "easyServicesGet", "easyServicesUnset"};
const char kServicesPath[] = "/config/services";
const char kServicesDefaults[] = "/defaults/ServicesSettings";
const char kBackupPath[] = "/config/backup";
const char kAllFileTypes[] = "All File Types";
// The encryption mode that needs a pass-phrase.
const int kPassphraseMode = 2;

using backupdata::item;

std::string clearText(const DataSet& object, const char* name) {
    DataSet value = item(object, name);
    return value == DataSet::NullDataSet ? "" : Password(value.value()).getClear();
}

int modeOf(const DataSet& object) {
    DataSet value = item(object, "encryptionMode");
    return value == DataSet::NullDataSet ? -1 : enumOrdinal("EncryptionMode", value.value());
}

// The settings at path, or the schema's defaults of their class.
DataSet currentOrDefaults(DB* db, const char* path, const char* defaults) {
    DataSet current = db->get(path, nullptr, true);
    return current == DataSet::NullDataSet ? db->get(defaults, nullptr, true) : current;
}

void commitOrThrow(DB* db, std::unique_ptr<DBTransaction>& txn) {
    if (!db->commit(txn)) throw Exception(txn->getError());
    if (db->lastCommitUnstored()) throw Exception(DB::kNotStored);
}

std::vector<std::string> partsOf(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream steps(path);
    std::string part;
    while (std::getline(steps, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

ServicesConf::ServicesConf(DB* db, ManagementModule* managementModule, SyncModule* syncModule,
                           StaticLogicalFileSystem* storage)
    : mManagementModule(managementModule), mSyncModule(syncModule), mDB(db), mStorage(storage) {
    if (!db || !syncModule) throw Exception("Services configuration: no database or backup module");
    try {
        for (const char* method : kMethods) {
            mDB->registerCommandListener(kClass, method, this, CMD_PERM_WRITE, "");
            ++mRegistered;
        }
    } catch (const Exception&) {
        // None may be left pointing at an object that is not made.
        unregisterCommands();
        throw;
    }
}

ServicesConf::~ServicesConf() {
    // A command that came after the object is gone would reach freed memory.
    unregisterCommands();
}

void ServicesConf::unregisterCommands() {
    // Only this object's own: a method another listener holds stays its.
    for (; mRegistered > 0; --mRegistered) {
        try {
            mDB->unregisterCommandListener(kClass, kMethods[mRegistered - 1], "");
        } catch (const Exception&) {
        }
    }
}

DataSet ServicesConf::execute(const std::string& classId, const std::string& method,
                              const std::string& path, DataSet* objectData, DataSet* params,
                              const std::string& user) {
    if (method == "easyServicesSet")
        return easyServicesSet(classId, method, path, objectData, params, user);
    if (method == "easyServicesGet") return easyServicesGet();
    if (method == "easyServicesUnset") return easyServicesUnset();
    throw Exception("Internal Error - ManagementModule got unexpected command " + method);
}

DataSet ServicesConf::easyServicesSet(const std::string&, const std::string&, const std::string&,
                                      DataSet*, DataSet* params, const std::string&) {
    // Also when the request is refused: the next attach may make the folder.
    mSyncModule->setShouldCreateFolder(true);
    DataSet request = params ? *params : DataSet::NullDataSet;
    DataSet services = item(request, "services");
    if (item(services, "password") == DataSet::NullDataSet)
        throw Exception("Password is a required field");
    // One transaction: a part refused (a folder that does not exist, a
    // veto) leaves the other as it was too, the account and its secret.
    std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
    bool accountChanged = setPortalPart(services, txn.get());
    setBackupPart(item(request, "backup"), accountChanged, txn.get());
    commitOrThrow(mDB, txn);
    return easyServicesGet();
}

bool ServicesConf::setPortalPart(const DataSet& request, DBTransaction* txn) {
    DataSet cur = currentOrDefaults(mDB, kServicesPath, kServicesDefaults);
    // The account is judged against the one the secret was issued for, not
    // the one stored last: after a setup the portal refused (a mistyped
    // password or server), setting the right account again is no change.
    // The secret stays with its account: the device attaches to a new one,
    // and only an attach the portal takes replaces it.
    const std::string secretAccount = secretaccount::secretStamp(cur);
    if (item(cur, "sharedSecret") != DataSet::NullDataSet)
        cur.set(secretaccount::kField, DataSet(secretAccount.c_str()));
    bool changed = secretaccount::stampOf(request) != secretAccount;
    if (changed) DlogFunc(4, "Server configuration changed - the device attaches to the new account");
    // A secret the portal refused at login will not do again: the account
    // attaches the device anew, and the portal gives it back (with its
    // folder, where it still holds it) or makes it a new device. The
    // folder's keys stay: the same account's folder takes them.
    if (mManagementModule && mManagementModule->loginRefused() &&
        item(cur, "sharedSecret") != DataSet::NullDataSet) {
        DlogFunc(4, "The portal refused the device's login - the device attaches to the account again");
        cur.set("sharedSecret", DataSet::NullDataSet);
        cur.set(secretaccount::kField, DataSet::NullDataSet);
    }
    for (const char* name : {"serverName", "user", "password"}) {
        DataSet value = item(request, name);
        cur.set(name, value == DataSet::NullDataSet ? value : value.clone());
    }
    mDB->set(kServicesPath, cur, txn, true);
    return changed;
}

void ServicesConf::setBackupPart(const DataSet& request, bool accountChanged, DBTransaction* txn) {
    DataSet cur = currentOrDefaults(mDB, kBackupPath, "/defaults/BackupSettings");
    DataSet directories = item(request, "directories");
    checkFolders(directories);
    DataSet tree = SyncModule::buildBackupTree(directories);
    SyncModule::removeUnneededElements(tree);

    DataSet set(DataSet::OBJECT, "BackupSet", nullptr, false);
    set.set("name", DataSet(kAllFileTypes));
    set.set("comment", DataSet("Backup all the files in specified folders"));
    set.set("directoryTree", tree);
    set.set("filterRules", DataSet::NullDataSet);
    set.set("isEnabled", DataSet(true));
    DataSet includes(DataSet::LIST, "name", nullptr, false);
    includes.add(set);
    // Throws naming the first share or folder that does not exist, before
    // anything of the backup is written; a share selected before that is
    // away stays selected.
    mSyncModule->removeDeletedElementsInBackupSets(includes, "", true,
                                                   SyncModule::sharesOf(item(cur, "backupPolicy/includeSets")));
    DataSet policy = item(cur, "backupPolicy");
    if (policy == DataSet::NullDataSet) policy = DataSet(DataSet::OBJECT, "BackupPolicy", nullptr, false);
    policy.set("includeSets", includes);
    policy.set("excludeSets", DataSet(DataSet::LIST, "name", nullptr, false));
    cur.set("backupPolicy", policy);

    int newMode = modeOf(request);
    if (clearText(request, "passPhrase") != clearText(cur, "passPhrase") || newMode != modeOf(cur) ||
        accountChanged) {
        DlogFunc(4, "Backup configuration changed - should reset shared secret");
        cur.set("sharedSecret", DataSet::NullDataSet);
    }
    if (item(request, "passPhrase") == DataSet::NullDataSet && newMode == kPassphraseMode)
        throw Exception("\"Encryption Passphrase\" is a required field. Please type a passphrase.");
    for (const char* name : {"schedule", "passPhrase", "encryptionMode", "throttling"}) {
        DataSet value = item(request, name);
        cur.set(name, value == DataSet::NullDataSet ? value : value.clone());
    }
    mDB->set(kBackupPath, cur, txn, true);
}

void ServicesConf::checkFolders(const DataSet& directories) {
    // The backup module knows the shares as they were at the last change of
    // the settings; a share made or removed since would be judged wrongly.
    if (mStorage) mStorage->update();
    if (directories == DataSet::NullDataSet) return;
    // The backup takes names equal but for case for one share: two such
    // can't both be selected.
    std::map<std::string, std::string, case_insensitive_less> shareNames;
    for (int i = 0; i < directories.length(); ++i) {
        std::vector<std::string> parts = partsOf(directories.get(i).value(""));
        if (parts.empty()) continue;
        auto named = shareNames.insert({parts[0], parts[0]});
        if (named.first->second != parts[0])
            throw Exception(named.first->second + " and " + parts[0] +
                            " differ only in case: the backup takes them for one share, so only one of them "
                            "can be selected");
    }
    for (int i = 0; i < directories.length(); ++i) {
        std::string path = directories.get(i).value("");
        std::vector<std::string> parts = partsOf(path);
        if (parts.empty()) continue;
        std::string onDisk;
        // The folder of the exact name first ("docs" beside the share "Docs").
        if (mStorage) onDisk = SyncModule::exactShareFolder(mStorage->shares(), parts[0]);
        if (mStorage && onDisk.empty()) {
            ShareDataMap::const_iterator share = mStorage->shares().find(parts[0]);
            if (share != mStorage->shares().end()) onDisk = share->second.path;
        }
        for (size_t p = 0; p < parts.size(); ++p) {
            // "." and ".." would select folders outside the selection's own
            // tree; a file is no folder to back up.
            if (parts[p] == "." || parts[p] == "..")
                throw Exception("Folder " + path + " doesn't exist");
            if (p > 0 && !onDisk.empty()) onDisk += "/" + parts[p];
        }
        struct stat info;
        if (!onDisk.empty() && (stat(onDisk.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
            throw Exception("Folder " + onDisk + " doesn't exist");
    }
}

DataSet ServicesConf::easyServicesGet() {
    DataSet result(DataSet::OBJECT, "EasyServicesGetResult", nullptr, false);
    result.set("services", mDB->get(kServicesPath, nullptr, true));
    DataSet backup = mDB->get(kBackupPath, nullptr, true);
    if (backup != DataSet::NullDataSet) {
        DataSet sets = item(backup, "backupPolicy/includeSets");
        if (sets == DataSet::NullDataSet)
            throw Exception(std::string("No backup set ") + kAllFileTypes);
        DataSet tree = item(sets.getByPrimaryKey(kAllFileTypes, true), "directoryTree");
        DataSet children = item(tree, "children");
        std::vector<std::string> folders, files;
        if (children != DataSet::NullDataSet)
            SyncModule::fillDirectoriesAndFiles(folders, files, "", children);
        else if (item(tree, "isIncluded").boolValue(false))
            folders.push_back("/");
        DataSet list(DataSet::LIST, nullptr, nullptr, false);
        for (const std::string& folder : folders) list.add(DataSet(folder.c_str()));
        backup.set("directories", list);
    }
    result.set("backup", backup);
    DataSet portal = mDB->get("/status/services/ZYLORPortal", nullptr, true);
    result.set("portalConnectionState", item(portal, "connectionState"));
    result.set("portalConnectionDesc", item(portal, "failedConnectionError"));
    DataSet status = mDB->get("/proc/backup/status", nullptr, true);
    result.set("backupState", item(status, "id"));
    result.set("backupStateDesc", item(status, "desc"));
    return result;
}

DataSet ServicesConf::easyServicesUnset() {
    std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
    // Both settings objects go: a device without them has no account and
    // makes no connection.
    mDB->set(kServicesPath, DataSet::NullDataSet, txn.get(), true);
    mDB->set(kBackupPath, DataSet::NullDataSet, txn.get(), true);
    // A veto leaves the settings as they are: no success.
    commitOrThrow(mDB, txn);
    return easyServicesGet();
}
