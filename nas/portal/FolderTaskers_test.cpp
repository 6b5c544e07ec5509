// The cloud-folder commands against the test portal, whose oracle derives
// the key itself, unwraps the wrapped folder key and checks the check code.

#include "nas/portal/FolderTaskers.h"

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "nas/portal/ConnectionCallBack.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/tests/ManagementFixture.h"

using namespace mgmttest;
namespace oracle = testportal::keyoracle;

namespace {

// Stands in for the backup module: keeps what it is told of folders.
class FolderWatch : public ConnectionCallBack {
public:
    // The folder tests take the connection state from the fixture, so only attached records
    // anything.
    void connected(SSLCtx*, NASSession*, std::string, DNSServiceInfo*, SyncDispatcher*) override {}
    void disconnected(bool) override {}
    void attached(DataSet reply, bool encrypted, char* folderKey) override {
        ++count;
        lastEncrypted = encrypted;
        lastFolderID = reply.get("folderID").value();
        // The size is given because key bytes may include a zero, which would cut a plain C string
        // short. A null pointer, passed for an unencrypted folder, is kept as an empty string.
        lastKey = folderKey ? std::string(folderKey, folderkeys::kKeySize) : "";
    }
    int count = 0;
    bool lastEncrypted = false;
    std::string lastFolderID, lastKey;
};

// Keeps a missing field apart from a null one, because the taskers use both: a folder id that was
// not received is absent, while the keys of an unencrypted create are null.
std::string value(const DataSet& object, const char* name) {
    if (!object.isExist(name)) return "(absent)";
    DataSet v = object.get(name);
    return v == DataSet::NullDataSet ? "(null)" : v.value();
}

}  // namespace

class FolderTaskersTest : public ManagementFixture {
protected:
    // The module logged in to the portal.
    void startConnected() {
        start();
        // Registered before the login, so the watch is in place by the time a folder command can
        // succeed.
        module->setConnectionCallBack(&watch);
        setAccount("127.0.0.1", "alice", "wonderland");
        // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(awaitState("Connected")) << state();
    }

    // Runs a folder command and waits for its task; the task's record.
    DataSet run(const char* method, std::initializer_list<std::pair<const char*, const char*>> p) {
        DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
        for (const auto& item : p) params.set(item.first, DataSet(item.second));
        // The command returns once the task has started, giving its id; a bad parameter throws
        // here instead, before there is a task to wait for.
        DataSet started = db->executeCommand("/status/services", method, &params, "admin");
        return awaitTask(started.get("id").intValue());
    }

    FolderWatch watch;
};

// Takes one folder per mode through create, plain attach and encrypted attach, comparing three
// views of the keys: the task result, what the portal stored and what the callback received.
TEST_F(FolderTaskersTest, CreateInEachModeAttachAndAttachEncrypted) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startConnected());
    const struct {
        const char* mode;
        const char* passphrase;  // what the key derives from
        bool encrypted;
    } cases[] = {{"None", "", false}, {"Default", "", true}, {"Passphrase", "open sesame", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The portal refuses a second create for the same device, so each mode has to begin
        // without a folder.
        accounts.forgetFolders();
        // The watch lives through the whole loop, so the count is compared with its value before
        // this round.
        int before = watch.count;
        // A passphrase given with the default mode is not used.
        DataSet task = run("createFolder", {{"encryptionMode", c.mode}, {"sharedSecret", "open sesame"}});
        EXPECT_EQ(value(task, "status"), "Completed");
        EXPECT_EQ(value(task, "description"), "Completed OK");
        EXPECT_EQ(accounts.lastKeyCheck(), "");
        DataSet result = task.get("result");
        ASSERT_EQ(value(result, "createFolderRC"), "OK") << DataSet::toXML(task);
        testportal::DeviceAccounts::Folder folder;
        ASSERT_TRUE(accounts.folder("device1", folder));
        EXPECT_EQ(value(result, "folderID"), std::to_string(folder.id));
        // Checked right after the task has ended, which relies on the tasker telling the callback
        // before it ends the task.
        ASSERT_EQ(watch.count, before + 1);
        EXPECT_EQ(watch.lastEncrypted, c.encrypted);
        if (!c.encrypted) {
            EXPECT_EQ(value(result, "sharedSecret"), "(null)");
            EXPECT_EQ(value(result, "passPhraseSalt"), "(null)");
            // The joined string is empty only if the portal keeps no wrapped key, no salt and no
            // check code.
            EXPECT_EQ(folder.wrappedKey + folder.salt + folder.checkCode, "");
            // An unencrypted folder attaches in one step, so the rest of the round, which is about
            // keys, is skipped.
            DataSet attached = run("attachFolder", {});
            EXPECT_EQ(value(attached.get("result"), "attachFolderRC"), "OK");
            EXPECT_EQ(value(attached.get("result"), "folderID"), std::to_string(folder.id));
            continue;
        }
        // The derived key and the salt reported are those the portal's
        // oracle recomputes; the folder key the backup module got unwraps
        // from what the portal keeps.
        std::string salt = oracle::unbase64(value(result, "passPhraseSalt"));
        // Shows that the salt travels as base64 of four raw bytes.
        ASSERT_EQ(salt.size(), 4u);
        // For "Default" the oracle derives from the empty string although "open sesame" was sent,
        // so a match proves that the given passphrase was ignored.
        std::string derived = oracle::derive(c.passphrase, salt);
        EXPECT_EQ(value(result, "sharedSecret"), oracle::base64(derived));
        EXPECT_EQ(value(result, "passPhraseSalt"), folder.salt);
        EXPECT_EQ(oracle::unwrap(derived, oracle::unbase64(folder.wrappedKey)), watch.lastKey);

        // attachFolder: the folder is encrypted; its data comes back.
        DataSet attached = run("attachFolder", {});
        // No derived key has been stored by this test, so the attach stops at the encrypted answer
        // and does not continue by itself.
        DataSet r = attached.get("result");
        EXPECT_EQ(value(attached, "status"), "Completed");
        EXPECT_EQ(value(r, "attachFolderRC"), "EncryptedFolder");
        EXPECT_EQ(value(r, "encryptedFolderKey"), folder.wrappedKey);
        EXPECT_EQ(value(r, "encryptionMode"), c.mode);
        EXPECT_EQ(value(r, "passPhraseSalt"), folder.salt);

        // The encrypted attach with the right passphrase, then a wrong one.
        DataSet right = run("attachEncryptedFolder", {{"encryptedFolderKey", folder.wrappedKey.c_str()},
                                                      {"passPhraseSalt", folder.salt.c_str()},
                                                      {"sharedSecret", c.passphrase}});
        // In the request sharedSecret is the passphrase, but in the result it is the derived key
        // in base64.
        r = right.get("result");
        EXPECT_EQ(value(r, "attachFolderRC"), "OK") << DataSet::toXML(right);
        EXPECT_EQ(value(r, "folderID"), std::to_string(folder.id));
        EXPECT_EQ(value(r, "sharedSecret"), oracle::base64(derived));
        EXPECT_EQ(watch.lastKey, oracle::unwrap(derived, oracle::unbase64(folder.wrappedKey)));
        DataSet wrong = run("attachEncryptedFolder", {{"encryptedFolderKey", folder.wrappedKey.c_str()},
                                                      {"passPhraseSalt", folder.salt.c_str()},
                                                      {"sharedSecret", "not it"}});
        // A wrong passphrase is an answer from the portal, not a failed request, so the task
        // completes and only the return code shows the refusal.
        EXPECT_EQ(value(wrong, "status"), "Completed");
        EXPECT_EQ(value(wrong, "description"), "Completed OK");
        EXPECT_EQ(value(wrong.get("result"), "attachFolderRC"), "WrongPassphrase");
        // The id is set only for return code 0, so here the field is missing, not null.
        EXPECT_EQ(value(wrong.get("result"), "folderID"), "(absent)");
    }
    // The streamed message is evaluated only when the expectation fails, so the first element is
    // not read from an empty list.
    EXPECT_TRUE(accounts.violations().empty()) << accounts.violations()[0];
}

// Covers three kinds of refusal: a return code in an OK reply, a failure code for the whole
// request, and parameters turned down before a task exists.
TEST_F(FolderTaskersTest, RefusalsAndBadParameters) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startConnected());
    // A second create is refused by the portal with a return code: the task
    // still completes, the outcome is in the result.
    DataSet first = run("createFolder", {{"encryptionMode", "None"}});
    DataSet again = run("createFolder", {{"encryptionMode", "None"}});
    EXPECT_EQ(value(again, "description"), "Completed OK");
    EXPECT_EQ(value(again.get("result"), "createFolderRC"), "AlreadyExists");
    // Only the first create reached the callback; a nonzero return code skips tellAttached.
    EXPECT_EQ(watch.count, 1);

    // A request the portal answers with a failure code.
    std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
    // The portal has no device of this name, so it rejects the request itself and the reply goes
    // down the failure branch of rcvResponse.
    db->set("/config/services/deviceName", DataSet("ghost"), txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    DataSet refused = run("attachFolder", {});
    EXPECT_EQ(value(refused, "status"), "Failed");
    // The colon is put in front by rcvResponse; the rest is the portal's message.
    EXPECT_EQ(value(refused, "description"), ": No such device");
    // The result comes from failureResult, which holds nothing but the failure code.
    EXPECT_EQ(value(refused.get("result"), "attachFolderRC"), "Failed");

    // Every parameter of the class is given, null where it is missing.
    const struct {
        const char* method;
        std::vector<std::pair<const char*, const char*>> params;
        const char* error;
    } bad[] = {
        {"createFolder", {{"encryptionMode", nullptr}, {"sharedSecret", "x"}},
         "Failed to get encryption mode"},
        {"createFolder", {{"encryptionMode", "Passphrase"}, {"sharedSecret", nullptr}},
         "Failed to get sharedSecret"},
        {"createFolder", {{"encryptionMode", "Sideways"}, {"sharedSecret", nullptr}},
         "Unknown encryption mode Sideways"},
        {"attachEncryptedFolder",
         {{"encryptedFolderKey", nullptr}, {"passPhraseSalt", "obLD1A=="}, {"sharedSecret", nullptr}},
         "Failed to get encryptedFolderKey"},
        {"attachEncryptedFolder",
         {{"encryptedFolderKey", "AAAA"}, {"passPhraseSalt", nullptr}, {"sharedSecret", nullptr}},
         "Failed to get passPhraseSalt"},
        {"attachEncryptedFolder",
         {{"encryptedFolderKey", "AAAA"}, {"passPhraseSalt", "AAAA"}, {"sharedSecret", nullptr}},
         "Invalid passPhraseSalt"},
    };
    // The rows also pin the order of the checks. With both encryptedFolderKey and sharedSecret
    // null, the folder key is the one reported. "AAAA" is valid base64 but decodes to three bytes,
    // not four, so the salt is refused before the null sharedSecret is noticed.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.error);
        DataSet params(DataSet::OBJECT, nullptr, nullptr, false);
        for (const auto& p : b.params)
            params.set(p.first, p.second ? DataSet(p.second) : DataSet::NullDataSet);
        try {
            db->executeCommand("/status/services", b.method, &params, "admin");
            // Getting here means that no exception came, so a task was started with bad
            // parameters.
            ADD_FAILURE() << "the command started";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
    EXPECT_TRUE(accounts.violations().empty());
}

// With the backup settings holding a derived key, an attach that finds the
// folder encrypted sends the encrypted attach by itself, once.
class AutomaticEncryptedAttachTest : public FolderTaskersTest {
protected:
    // Takes the derived key in base64, the form in which a create reports it, not a passphrase.
    void storeKey(const std::string& base64) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        DataSet backup = db->get("/config/backup", nullptr, false);
        // On a device without backup settings the object has to be built before the key can be set
        // in it.
        if (backup == DataSet::NullDataSet) backup = db->construct("BackupSettings");
        backup.set("sharedSecret", DataSet(base64.c_str()));
        db->set("/config/backup", backup, txn.get(), true);
        ASSERT_TRUE(db->commit(txn)) << txn->getError();
    }
    // Counts over the whole test, so the expected totals below add up: 1 after the first attach, 2
    // after the second, and still 2 after the third.
    size_t encryptedAttachesSent() {
        size_t n = 0;
        for (const testportal::PortalCommand& c : accounts.commands())
            n += c.name == "attachEncryptedFolder";
        return n;
    }
};

// Runs the same attachFolder command with three stored keys: the right one, one of the right size
// but from another passphrase, and one too short to be sent.
TEST_F(AutomaticEncryptedAttachTest, StoredKeyAttachesAndAWrongOneEndsAfterOneTry) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startConnected());
    DataSet created = run("createFolder", {{"encryptionMode", "Passphrase"}, {"sharedSecret", "open sesame"}});
    DataSet result = created.get("result");
    ASSERT_EQ(value(result, "createFolderRC"), "OK");
    testportal::DeviceAccounts::Folder folder;
    ASSERT_TRUE(accounts.folder("device1", folder));

    // The create result can be stored as it is, because its sharedSecret is already the derived
    // key.
    storeKey(value(result, "sharedSecret"));
    DataSet attached = run("attachFolder", {});
    DataSet r = attached.get("result");
    EXPECT_EQ(value(attached, "description"), "Completed OK");
    EXPECT_EQ(value(r, "attachFolderRC"), "OK") << DataSet::toXML(attached);
    EXPECT_EQ(value(r, "folderID"), std::to_string(folder.id));
    // These fields are added from the tasker's buffers after the second reply, so they show that
    // the stored key was the one used.
    EXPECT_EQ(value(r, "sharedSecret"), value(result, "sharedSecret"));
    EXPECT_EQ(value(r, "passPhraseSalt"), folder.salt);
    EXPECT_EQ(watch.lastEncrypted, true);
    std::string derived = oracle::unbase64(value(result, "sharedSecret"));
    EXPECT_EQ(watch.lastKey, oracle::unwrap(derived, oracle::unbase64(folder.wrappedKey)));
    EXPECT_EQ(encryptedAttachesSent(), 1u);

    // A key of another passphrase: refused once, the folder's data kept.
    storeKey(oracle::base64(oracle::derive("other", oracle::unbase64(folder.salt))));
    attached = run("attachFolder", {});
    r = attached.get("result");
    EXPECT_EQ(value(attached, "description"), "Completed OK");
    // The refusal of the stored key is reported as an encrypted folder, the same answer as with no
    // stored key, and the data from the first reply is still in the result.
    EXPECT_EQ(value(r, "attachFolderRC"), "EncryptedFolder");
    EXPECT_EQ(value(r, "encryptedFolderKey"), folder.wrappedKey);
    EXPECT_EQ(value(r, "encryptionMode"), "Passphrase");
    EXPECT_EQ(encryptedAttachesSent(), 2u);

    // A stored key of the wrong size is not used at all.
    storeKey("AAAA");
    attached = run("attachFolder", {});
    EXPECT_EQ(value(attached.get("result"), "attachFolderRC"), "EncryptedFolder");
    // The total has not moved, so the task ended on the first reply alone.
    EXPECT_EQ(encryptedAttachesSent(), 2u);
    EXPECT_TRUE(accounts.violations().empty());
}
