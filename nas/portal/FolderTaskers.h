#pragma once

#include <string>

#include "db/DataSet.h"
#include "libaapi/AAPIChannels.h"
#include "libmodules/BgTaskMgr.h"
#include "nas/portal/FolderKeys.h"

class ManagementModule;

// The background task of one cloud-folder request: started at once under
// its name, shows that name while it runs, ended by its tasker. A task that
// was never ended ends with "Task didn't complete" when this goes. Main
// thread only.
class ManagementModuleTasker : public BgTasker {
public:
    explicit ManagementModuleTasker(const std::string& name);
    ~ManagementModuleTasker() override;

    int getBgTaskID() const { return mTaskId; }
    void endBgTask(E_TaskRunningStatus status, const std::string& message, DataSet result);
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status,
                     std::string& description, DataSet& result) override;

private:
    int mTaskId = 0;
    std::string mDescription;
    int mPercentage = 101;
};

// The receivers of the cloud-folder requests. Each turns the portal's reply
// (or the request's abort) into the end of its background task, tells the
// backup module of a created or attached folder, and deletes itself after
// the last reply it handles. Created with new by the module's commands,
// which send the request and then let go. Main thread only.
class FolderTasker : public AAPIBufferedResponseChannel {
public:
    ManagementModuleTasker* getManagementModuleTasker() { return &mTasker; }
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                     const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    // The request could not be sent: the task ends failed and this goes.
    void notSent();

protected:
    FolderTasker(ManagementModule* module, const char* logName, const char* taskName,
                 const char* className, const char* rcField, int failureRc,
                 const char* enumName);
    ~FolderTasker() override = default;

    // Handles a reply of code 200; false when the tasker waits for another.
    virtual bool handleOK(DataSet reply) = 0;
    // A result holding only the failure return code.
    DataSet failureResult() const;
    // The enum value name of the reply's "rc", or of the failure ordinal
    // when it is null.
    std::string rcName(const DataSet& reply, int& rc) const;
    // The reply's "folderID", when it has one that is not null.
    void setFolderId(DataSet& result, const DataSet& reply) const;
    // The derived key and the salt in base64, or null values.
    void setKeys(DataSet& result, bool encrypted) const;
    void tellAttached(const DataSet& reply, bool encrypted);
    void end(const std::string& message, DataSet result, E_TaskRunningStatus status);

    ManagementModule* mModule;  // not owned
    ManagementModuleTasker mTasker;
    char mDerivedKey[folderkeys::kKeySize] = {};
    char mFolderKey[folderkeys::kKeySize] = {};
    char mSalt[folderkeys::kSaltSize] = {};
    const char* mLogName;
    const char* mClassName;
    const char* mRcField;
    int mFailureRc;
    const char* mEnumName;
};

// "createBackupFolder": its result is a "CreateFolderResult".
class CreateFolderTasker : public FolderTasker {
public:
    // The keys are copied when encrypted (they may be null otherwise).
    CreateFolderTasker(ManagementModule* module, bool encrypted, const char* derivedKey,
                       const char* folderKey, const char* salt);

private:
    bool handleOK(DataSet reply) override;
    bool mEncrypted;
};

// "attachFolder", and the encrypted attach that follows by itself when the
// folder is encrypted and the backup settings hold its derived key.
class AttachFolderTasker : public FolderTasker {
public:
    explicit AttachFolderTasker(ManagementModule* module);
    // Sends the encrypted attach with the reply's wrapped key and salt and the
    // stored derived key (base64); false when they are not usable or the
    // request could not be sent.
    bool attachEncryptedFolder(const std::string& encryptedFolderKey,
                               const std::string& passPhraseSalt, const std::string& sharedSecret);

private:
    bool handleOK(DataSet reply) override;
    bool mEncryptedAttachSent = false;
    DataSet mResult;
};

// "attachEncryptedFolder" of the command: its result is an "AttachFolderResult".
class AttachEncryptedFolderTasker : public FolderTasker {
public:
    AttachEncryptedFolderTasker(ManagementModule* module, const char* derivedKey,
                                const char* folderKey, const char* salt);

private:
    bool handleOK(DataSet reply) override;
};
