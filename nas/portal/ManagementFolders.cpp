// The management module's cloud-folder commands, their requests and the key
// helpers they share with the backup module.

#include <cstring>
#include <memory>

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/Enums.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/FolderTaskers.h"
#include "nas/portal/ManagementModule.h"
#include "nas/portal/PortalCommand.h"

namespace {

// Ordinals of the schema enum "EncryptionMode" that get special treatment. Mode 0 uses no keys and
// mode 2 must bring a passphrase. Another known ordinal, such as 1, still gets a salt, a derived
// key and a folder key, but the caller is not asked for a passphrase.
const int kModeNone = 0;
const int kModePassphrase = 2;

// The text of a parameter; throws failure when it is null (the data model
// throws for one that is absent).
std::string requiredParam(DataSet* params, const char* name, const char* failure) {
    // A null pointer and a null data set both mean that no parameters came, and both must be ruled
    // out before get is called.
    if (!params || *params == DataSet::NullDataSet) throw Exception(failure);
    DataSet value = params->get(name);
    if (value == DataSet::NullDataSet) throw Exception(failure);
    return value.value();
}

// Sends the tasker's request; a request that could not be sent ends its
// task as failed. The task's id either way.
template <class T, class Send>
int startTask(T* tasker, Send send) {
    // Read before the send, so that the return below does not touch the tasker after send or
    // notSent has run.
    int id = tasker->getManagementModuleTasker()->getBgTaskID();
    bool sent;
    try {
        sent = send(tasker);
    } catch (const Exception& e) {
        // A send that throws leaves no request to answer the tasker, so it is deleted here and the
        // command's caller gets the error text instead of a task id.
        delete tasker;
        throw Exception(e.what());
    }
    // False means the channel will hear nothing more, so without this call the task would stay
    // running.
    if (!sent) tasker->notSent();
    return id;
}

}  // namespace

// The caller's buffer must hold kKeySize bytes; it is filled with raw random bytes, not with text.
void ManagementModule::createFolderKey(char* folderKey) {
    if (!folderkeys::randomBytes(folderKey, folderkeys::kKeySize))
        throw Exception("Failed to create rand key");
}

// Undoes what sendCreateFolder does to the key: decodes the base64 text, then unwraps it with the
// derived key into a buffer of the caller's.
void ManagementModule::getFolderKey(const char* wrappedBase64, const char* derivedKey,
                                    char* folderKey) {
    std::string wrapped = StringUtils::base64Decode(wrappedBase64 ? wrappedBase64 : "");
    folderkeys::unwrapKey(derivedKey, wrapped.data(), wrapped.size(), folderKey);
}

// The code buffer needs kCheckCodeSize characters. Callers hand it to DataSet as a C string, so it
// has to come back terminated.
void ManagementModule::calcCheckCode(const char* derivedKey, const char* folderKey, char* code) {
    folderkeys::checkCode(derivedKey, folderKey, code);
}

// In kModeNone the three pointers are not read and may be null, as createFolder passes them. In
// the other modes each must point to a full buffer, because the sizes are taken from the
// folderkeys constants.
bool ManagementModule::sendCreateFolder(int mode, char* derivedKey, char* folderKey, char* salt,
                                        AAPIBufferedResponseChannel* channel) {
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("encryptionMode", DataSet(enumString("EncryptionMode", mode).c_str()));
    if (mode != kModeNone) {
        char wrapped[folderkeys::kWrappedSize];
        char code[folderkeys::kCheckCodeSize];
        // The folder key goes into the request only in wrapped form. The salt goes with it, since
        // the derived key can't be computed again from the passphrase without it.
        folderkeys::wrapKey(derivedKey, folderKey, wrapped);
        calcCheckCode(derivedKey, folderKey, code);
        params.set("checkCode", DataSet(code));
        params.set("encryptedFolderKey",
                   DataSet(StringUtils::base64Encode(wrapped, sizeof(wrapped)).c_str()));
        params.set("passPhraseSalt",
                   DataSet(StringUtils::base64Encode(salt, folderkeys::kSaltSize).c_str()));
    } else {
        // The three fields are set even without encryption, so both kinds of request carry the
        // same four parameters.
        for (const char* name : {"checkCode", "encryptedFolderKey", "passPhraseSalt"})
            params.set(name, DataSet(""));
    }
    return postPortalCommand(mConnector.get(), deviceUri(mDB), "createBackupFolder", params,
                             channel);
}

bool ManagementModule::sendAttachFolder(AAPIBufferedResponseChannel* channel) {
    return postPortalCommand(mConnector.get(), deviceUri(mDB), "attachFolder",
                             DataSet(DataSet::OBJECT, nullptr, nullptr, false), channel);
}

// The folder key comes first here, while calcCheckCode takes the derived key first. Both are char
// pointers, so the compiler would not notice a swap.
bool ManagementModule::sendEncryptedAttachFolder(char* folderKey, char* derivedKey,
                                                 AAPIBufferedResponseChannel* channel) {
    char code[folderkeys::kCheckCodeSize];
    calcCheckCode(derivedKey, folderKey, code);
    DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
    params.set("checkCode", DataSet(code));
    return postPortalCommand(mConnector.get(), deviceUri(mDB), "attachEncryptedFolder", params,
                             channel);
}

int ManagementModule::createFolder(const std::string&, const std::string&, const std::string&,
                                   DataSet*, DataSet* params, const std::string&) {
    char derived[folderkeys::kKeySize] = {};
    char folderKey[folderkeys::kKeySize] = {};
    char salt[folderkeys::kSaltSize] = {};
    std::string modeName = requiredParam(params, "encryptionMode", "Failed to get encryption mode");
    int mode = enumOrdinal("EncryptionMode", modeName);
    // A mode the schema does not know would be named in no request.
    if (mode < 0) throw Exception("Unknown encryption mode " + modeName);
    bool encrypted = mode != kModeNone;
    if (encrypted) {
        std::string passphrase;
        if (mode == kModePassphrase)
            passphrase = requiredParam(params, "sharedSecret", "Failed to get sharedSecret");
        if (!folderkeys::randomBytes(salt, sizeof(salt)))
            throw Exception("Failed to create rand salt");
        // Needs the salt filled in above: the same passphrase with another salt has to lead to
        // another key, and this salt is the one sent to the portal.
        folderkeys::deriveKey(passphrase, salt, sizeof(salt), derived);
        createFolderKey(folderKey);
    }
    CreateFolderTasker* tasker = new CreateFolderTasker(this, encrypted, derived, folderKey, salt);
    // The lambda refers to local buffers. That holds because startTask calls it before returning,
    // while they still exist.
    return startTask(tasker, [&](CreateFolderTasker* t) {
        return encrypted ? sendCreateFolder(mode, derived, folderKey, salt, t)
                         : sendCreateFolder(mode, nullptr, nullptr, nullptr, t);
    });
}

int ManagementModule::attachEncryptedFolder(const std::string&, const std::string&,
                                            const std::string&, DataSet*, DataSet* params,
                                            const std::string&) {
    std::string wrapped =
        requiredParam(params, "encryptedFolderKey", "Failed to get encryptedFolderKey");
    std::string saltText = requiredParam(params, "passPhraseSalt", "Failed to get passPhraseSalt");
    std::string salt = StringUtils::base64Decode(saltText);
    // The folder's salt is 4 bytes; the task reports it as it is kept.
    if (salt.size() != folderkeys::kSaltSize) throw Exception("Invalid passPhraseSalt");
    // requiredParam has already thrown for null params, so the pointer can be used. A null
    // sharedSecret counts as an empty passphrase here, where createFolder's passphrase mode
    // refuses it.
    DataSet secret = params->get("sharedSecret");
    std::string passphrase = secret == DataSet::NullDataSet ? "" : secret.value();
    char derived[folderkeys::kKeySize] = {};
    char folderKey[folderkeys::kKeySize] = {};
    folderkeys::deriveKey(passphrase, salt.data(), salt.size(), derived);
    // Done before the tasker is created, so an exception from the unwrapping reaches the caller
    // with no task started.
    getFolderKey(wrapped.c_str(), derived, folderKey);
    // The salt is passed as a bare pointer without its length, which is why its size is checked
    // first.
    AttachEncryptedFolderTasker* tasker =
        new AttachEncryptedFolderTasker(this, derived, folderKey, salt.data());
    return startTask(tasker, [&](AttachEncryptedFolderTasker* t) {
        return sendEncryptedAttachFolder(folderKey, derived, t);
    });
}

int ManagementModule::attachFolder() {
    AttachFolderTasker* tasker = new AttachFolderTasker(this);
    return startTask(tasker, [&](AttachFolderTasker* t) { return sendAttachFolder(t); });
}
