/*
 * Turns the portal's replies to the create and attach requests into ended background tasks that
 * carry a result object. A reply enters at rcvResponse, which fails the task on a non-OK code and
 * otherwise hands the parsed reply to the subclass's handleOK. There a return code of 0 adds the
 * folder id and informs the connection callback. The base class holds the derived key, folder key
 * and salt, which must be filled before an encrypted success reads them. A tasker deletes itself
 * when its work ends; it outlives a reply only while an automatic encrypted attach is under way.
 */
#include "nas/portal/FolderTaskers.h"

#include <cstring>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "nas/portal/ConnectionCallBack.h"
#include "nas/portal/ManagementModule.h"
#include "nas/portal/PortalCommand.h"

namespace {

// Ordinals of the schema enums "CreateFolderRC" and "AttachFolderRC".
const int kCreateFailed = 1;
const int kAttachFailed = 2;
const int kAttachEncrypted = 4;
const int kAttachWrongPassphrase = 5;

std::string base64(const char* data, size_t size) {
    return StringUtils::base64Encode(data, static_cast<unsigned>(size));
}

}  // namespace

// ---- The background task ----------------------------------------------------

ManagementModuleTasker::ManagementModuleTasker(const std::string& name) : mDescription(name) {
    // The id stays nonzero while the task runs, which is how the destructor knows whether it still
    // has to be ended.
    mTaskId = BgTaskMgr::instance()->startBgTask(name, this, TASK_RUNNING, 0);
}

ManagementModuleTasker::~ManagementModuleTasker() {
    // Reached with a nonzero id when, for example, handling a reply threw before end was called;
    // the task then fails instead of staying open.
    if (mTaskId != 0) endBgTask(TASK_FAILED, "Task didn't complete", DataSet::NullDataSet);
}

void ManagementModuleTasker::endBgTask(E_TaskRunningStatus status, const std::string& message,
                                       DataSet result) {
    BgTaskMgr::instance()->endBgTask(mTaskId, status, message, result, false);
    // Marks the task as ended, so the destructor does not end it a second time.
    mTaskId = 0;
}

void ManagementModuleTasker::queryBgTask(int, int& percentage, E_TaskRunningStatus&,
                                         std::string& description, DataSet&) {
    description = mDescription;
    // At the initial 101 the caller's percentage is left as it was; only values up to 100 are
    // passed on.
    if (mPercentage < 101) percentage = mPercentage;
}

// ---- What the three taskers share -------------------------------------------

FolderTasker::FolderTasker(ManagementModule* module, const char* logName, const char* taskName,
                           const char* className, const char* rcField, int failureRc,
                           const char* enumName)
    : mModule(module),
      mTasker(taskName),
      mLogName(logName),
      mClassName(className),
      mRcField(rcField),
      mFailureRc(failureRc),
      mEnumName(enumName) {}

// Built fresh on each call, so what AttachFolderTasker gathered in mResult from an earlier reply
// does not appear in a failure.
DataSet FolderTasker::failureResult() const {
    DataSet result(DataSet::OBJECT, mClassName, nullptr, false);
    result.set(mRcField, DataSet(enumString(mEnumName, mFailureRc).c_str()));
    return result;
}

// A null or negative code takes the name of the failure ordinal, but rc itself stays negative. For
// an attach reply with a null code, rc is -1 and the name is that of ordinal 2, so callers testing
// for 0 do not take it as success.
std::string FolderTasker::rcName(const DataSet& reply, int& rc) const {
    DataSet value = reply.get("rc");
    rc = value == DataSet::NullDataSet ? -1 : value.intValue();
    return enumString(mEnumName, rc < 0 ? mFailureRc : rc);
}

void FolderTasker::setFolderId(DataSet& result, const DataSet& reply) const {
    DataSet id = reply.isExist("folderID") ? reply.get("folderID") : DataSet::NullDataSet;
    // Without an id the field is left out altogether, whereas setKeys writes explicit nulls.
    if (id != DataSet::NullDataSet) result.set("folderID", DataSet(id.intValue()));
}

void FolderTasker::setKeys(DataSet& result, bool encrypted) const {
    if (encrypted) {
        result.set("sharedSecret", DataSet(base64(mDerivedKey, sizeof(mDerivedKey)).c_str()));
        result.set("passPhraseSalt", DataSet(base64(mSalt, sizeof(mSalt)).c_str()));
    } else {
        result.set("sharedSecret", DataSet::NullDataSet);
        result.set("passPhraseSalt", DataSet::NullDataSet);
    }
}

void FolderTasker::tellAttached(const DataSet& reply, bool encrypted) {
    ConnectionCallBack* cb = mModule->getConnCallBack();
    // The key pointer leads into this tasker's own buffer, which goes when the tasker is deleted,
    // so a receiver that keeps the key has to copy it.
    if (cb) cb->attached(reply, encrypted, encrypted ? mFolderKey : nullptr);
}

void FolderTasker::end(const std::string& message, DataSet result, E_TaskRunningStatus status) {
    mTasker.endBgTask(status, message, result);
}

void FolderTasker::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                               const std::string& body) {
    // Stays true when an exception cuts the handling short, so the tasker is still deleted and
    // mTasker's destructor ends a task left open.
    bool done = true;
    try {
        DataSet reply = DataSet::fromXML(body);
        if (response.getRc() != AAPI_RC_OK) {
            // The leading colon is part of the description the task ends with, as in ": No such
            // device".
            std::string message = ": unknown problem";
            if (reply != DataSet::NullDataSet) message = ": " + replyMessage(reply);
            end(message, failureResult(), TASK_FAILED);
        } else {
            done = handleOK(reply);
        }
    } catch (const Exception& e) {
        DlogFunc(1, "%s failed with exception %s", mLogName, e.details().c_str());
    }
    // Has to come last, as no member may be touched afterwards. A false from handleOK keeps the
    // object alive because it is the receiver of the second request.
    if (done) delete this;
}

// This also serves an encrypted attach that AttachFolderTasker sent by itself; the folder data
// from the first reply is then not reported.
void FolderTasker::abortResponse(const AAPIRequest*) {
    try {
        end("Unknown error", failureResult(), TASK_FAILED);
    } catch (const Exception& e) {
        DlogFunc(1, "%s (abort) failed with exception %s", mLogName, e.details().c_str());
    }
    delete this;
}

// The caller must not use the tasker, or the pointer from getManagementModuleTasker, after this
// call.
void FolderTasker::notSent() {
    try {
        end("The request could not be sent to the portal", failureResult(), TASK_FAILED);
    } catch (const Exception& e) {
        DlogFunc(1, "%s failed with exception %s", mLogName, e.details().c_str());
    }
    delete this;
}

// ---- Create -----------------------------------------------------------------

CreateFolderTasker::CreateFolderTasker(ManagementModule* module, bool encrypted,
                                       const char* derivedKey, const char* folderKey,
                                       const char* salt)
    : FolderTasker(module, "CreateFolderTasker", "Create folder", "CreateFolderResult",
                   "createFolderRC", kCreateFailed, "CreateFolderRC"),
      mEncrypted(encrypted) {
    if (encrypted) {
        // These are raw bytes without a terminator: each pointer must provide as many as its
        // buffer holds.
        memcpy(mDerivedKey, derivedKey, sizeof(mDerivedKey));
        memcpy(mFolderKey, folderKey, sizeof(mFolderKey));
        memcpy(mSalt, salt, sizeof(mSalt));
    }
}

bool CreateFolderTasker::handleOK(DataSet reply) {
    DataSet result(DataSet::OBJECT, "CreateFolderResult", nullptr, false);
    int rc = -1;
    result.set("createFolderRC", DataSet(rcName(reply, rc).c_str()));
    if (rc == 0) {
        setFolderId(result, reply);
        setKeys(result, mEncrypted);
        // Done before end, so whoever waits for the task finds the callback already told.
        tellAttached(reply, mEncrypted);
    }
    // A refusal with a nonzero return code ends here too, so the result, not the task status,
    // tells whether the folder was created.
    end("Completed OK", result, TASK_COMPLETED);
    return true;
}

// ---- Attach -----------------------------------------------------------------

AttachFolderTasker::AttachFolderTasker(ManagementModule* module)
    : FolderTasker(module, "AttachFolderTasker", "Attach folder", "AttachFolderResult",
                   "attachFolderRC", kAttachFailed, "AttachFolderRC"),
      mResult(DataSet::OBJECT, "AttachFolderResult", nullptr, false) {}

// Can run twice for one task: first for the plain attach, then for the encrypted one it sent.
// mResult lives across both replies, so folder data copied from the first is still there when the
// second is refused.
bool AttachFolderTasker::handleOK(DataSet reply) {
    int rc = -1;
    mResult.set("attachFolderRC", DataSet(rcName(reply, rc).c_str()));
    if (rc == 0) {
        setFolderId(mResult, reply);
        // After a plain attach the key fields are left out, not set to null.
        if (mEncryptedAttachSent) setKeys(mResult, true);
        tellAttached(reply, mEncryptedAttachSent);
    } else if (rc == kAttachEncrypted && !mEncryptedAttachSent) {
        // A caller needs these values to go on with attachEncryptedFolder and a passphrase when no
        // stored key does the job.
        for (const char* name : {"encryptedFolderKey", "passPhraseSalt"})
            if (reply.isExist(name) && reply.get(name) != DataSet::NullDataSet)
                mResult.set(name, DataSet(reply.get(name).value().c_str()));
        if (reply.isExist("encryptionMode") && reply.get("encryptionMode") != DataSet::NullDataSet)
            mResult.set("encryptionMode",
                        DataSet(enumString("EncryptionMode", reply.get("encryptionMode").intValue())
                                    .c_str()));
        DB* db = mModule->getDB();
        DataSet backup = DataSet::NullDataSet;
        try {
            backup = db->get("/config/backup", nullptr, true);
        } catch (const Exception&) {
            // No backup settings on this device.
        }
        DataSet secret = backup != DataSet::NullDataSet && backup.isExist("sharedSecret")
                             ? backup.get("sharedSecret")
                             : DataSet::NullDataSet;
        // If there is no stored key, or the encrypted attach could not be sent, control falls
        // through to end and reports the folder as encrypted.
        if (secret != DataSet::NullDataSet &&
            attachEncryptedFolder(mResult.get("encryptedFolderKey").value(""),
                                  mResult.get("passPhraseSalt").value(""), secret.value()))
            return false;
    } else if (mEncryptedAttachSent &&
               (rc == kAttachWrongPassphrase || rc == kAttachEncrypted)) {
        // The stored key is not the folder's: the folder's own data stays in
        // the result, and the encrypted attach is not tried again.
        mResult.set("attachFolderRC", DataSet(enumString("AttachFolderRC", kAttachEncrypted).c_str()));
    }
    end("Completed OK", mResult, TASK_COMPLETED);
    return true;
}

bool AttachFolderTasker::attachEncryptedFolder(const std::string& encryptedFolderKey,
                                               const std::string& passPhraseSalt,
                                               const std::string& sharedSecret) {
    std::string derived = StringUtils::base64Decode(sharedSecret);
    std::string salt = StringUtils::base64Decode(passPhraseSalt);
    // The copies below read a full buffer's worth from each string, so a shorter one must be
    // turned away here.
    if (derived.size() != folderkeys::kKeySize || salt.size() != folderkeys::kSaltSize) {
        DlogFunc(2, "AttachFolderTasker - stored key or folder salt of the wrong size");
        return false;
    }
    // From now on a code of 4 or 5 counts as the answer to the encrypted attach, which keeps
    // handleOK from sending another.
    mEncryptedAttachSent = true;
    memcpy(mDerivedKey, derived.data(), sizeof(mDerivedKey));
    memcpy(mSalt, salt.data(), sizeof(mSalt));
    // Needs the derived key copied above, and fills the folder key that both the request and a
    // later tellAttached use.
    ManagementModule::getFolderKey(encryptedFolderKey.c_str(), mDerivedKey, mFolderKey);
    return mModule->sendEncryptedAttachFolder(mFolderKey, mDerivedKey, this);
}

// ---- Attach encrypted -------------------------------------------------------

AttachEncryptedFolderTasker::AttachEncryptedFolderTasker(ManagementModule* module,
                                                         const char* derivedKey,
                                                         const char* folderKey, const char* salt)
    : FolderTasker(module, "AttachEncryptedFolderTasker", "Attach encrypted folder",
                   "AttachFolderResult", "attachFolderRC", kAttachFailed, "AttachFolderRC") {
    memcpy(mDerivedKey, derivedKey, sizeof(mDerivedKey));
    memcpy(mFolderKey, folderKey, sizeof(mFolderKey));
    memcpy(mSalt, salt, sizeof(mSalt));
}

// A wrong passphrase is reported under its own name here, while AttachFolderTasker turns it into
// the encrypted code.
bool AttachEncryptedFolderTasker::handleOK(DataSet reply) {
    DataSet result(DataSet::OBJECT, "AttachFolderResult", nullptr, false);
    int rc = -1;
    result.set("attachFolderRC", DataSet(rcName(reply, rc).c_str()));
    if (rc == 0) {
        setFolderId(result, reply);
        setKeys(result, true);
        tellAttached(reply, true);
    }
    end("Completed OK", result, TASK_COMPLETED);
    return true;
}
