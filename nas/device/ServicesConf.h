#pragma once

#include <string>

#include "db/CommandListener.h"
#include "db/DataSet.h"

class DB;
class DBTransaction;
class ManagementModule;
class StaticLogicalFileSystem;
class SyncModule;

// The one-step services configuration: the commands "easyServicesSet",
// "easyServicesGet" and "easyServicesUnset" of class "Config", which set up,
// read back and remove the portal account and the backup in one request.
// The management and backup modules follow the settings it writes like any
// other change. Keeps no state between commands. Main thread only.
class ServicesConf : public CommandListener {
public:
    // Registers the three commands; Exception (nothing left registered)
    // when one can't be. storage, when given, is listed afresh before a set
    // checks its folders.
    ServicesConf(DB* db, ManagementModule* managementModule, SyncModule* syncModule,
                 StaticLogicalFileSystem* storage = nullptr);
    ~ServicesConf() override;
    ServicesConf(const ServicesConf&) = delete;
    ServicesConf& operator=(const ServicesConf&) = delete;

    DataSet execute(const std::string& classId, const std::string& method,
                    const std::string& path, DataSet* objectData, DataSet* params,
                    const std::string& user) override;

    // Writes the portal settings, then the backup settings, each in a
    // transaction of its own; a failure of the second leaves the first
    // committed. Exception with the reason.
    DataSet easyServicesSet(const std::string& classId, const std::string& method,
                            const std::string& path, DataSet* objectData, DataSet* params,
                            const std::string& user);
    // The settings and the state of the portal link and the backup.
    DataSet easyServicesGet();
    // Deletes the portal and the backup settings.
    DataSet easyServicesUnset();

private:
    // Returns whether the account changed.
    bool setPortalPart(const DataSet& request, DBTransaction* txn);
    void setBackupPart(const DataSet& request, bool accountChanged, DBTransaction* txn);
    void unregisterCommands();
    // Exception "Folder ... doesn't exist" for a requested path that is no
    // folder of a share as the storage is now.
    void checkFolders(const DataSet& directories);

    ManagementModule* mManagementModule;  // not owned; may be null
    SyncModule* mSyncModule;              // not owned
    DB* mDB;                              // not owned
    StaticLogicalFileSystem* mStorage;    // not owned; may be null
    int mRegistered = 0;                  // commands registered, in order
};
