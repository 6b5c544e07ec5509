// The schema file the appliance ships, data/etc/schema.xml, holds the
// settings, status and enums the daemon's modules read and write: tests
// that bring a schema of their own can't see what it lacks.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "db/NonPersistentDBEngine.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libmodules/LogEnums.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/TempDir.h"

namespace {

class ShippedSchemaTest : public ::testing::Test {
protected:
    ShippedSchemaTest() : schemaDir(readFile(buildpaths::data("/etc/schema.xml"))), db(new DB()) {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    // Commits value at path; the transaction's error, "" when it committed.
    std::string commit(const std::string& path, DataSet value) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        try {
            db->set(path, value, txn.get(), true);
        } catch (const Exception& e) {
            return e.what();
        }
        if (db->commit(txn)) return "";
        return txn ? txn->getError() : "refused";
    }
    std::string text(const std::string& path) {
        DataSet v = db->get(path, nullptr, true);
        return v == DataSet::NullDataSet ? "(null)" : v.value("");
    }
    // The portal account as the attach stores it.
    void account() {
        DataSet settings = db->get("/defaults/ServicesSettings", nullptr, true);
        settings.set("serverName", DataSet("portal.example"));
        settings.set("user", DataSet("alice"));
        ASSERT_EQ(commit("/config/services", settings), "");
    }

    TempSchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

}  // namespace

TEST_F(ShippedSchemaTest, RemoteAccessSwitchesAreKeptAndOffByDefault) {
    account();
    EXPECT_EQ(text("/config/services/remoteAccess/fileRemoteAccess"), "false");
    EXPECT_EQ(text("/config/services/remoteAccess/adminRemoteAccess"), "false");
    ASSERT_EQ(commit("/config/services/remoteAccess/fileRemoteAccess", DataSet(true)), "");
    ASSERT_EQ(commit("/config/services/remoteAccess/adminRemoteAccess", DataSet(true)), "");
    EXPECT_EQ(text("/config/services/remoteAccess/fileRemoteAccess"), "true");
    EXPECT_EQ(text("/config/services/remoteAccess/adminRemoteAccess"), "true");
}

// The one-step Unset removes the account: the settings object goes.
TEST_F(ShippedSchemaTest, PortalAccountCanBeRemoved) {
    account();
    ASSERT_EQ(commit("/config/services", DataSet::NullDataSet), "");
    EXPECT_EQ(db->get("/config/services", nullptr, true), DataSet::NullDataSet);
}

// The portal's device id is text: not every portal issues a number.
TEST_F(ShippedSchemaTest, DeviceIdIsKeptAsText) {
    account();
    ASSERT_EQ(commit("/config/services/deviceUID", DataSet("dev-7f3a9c")), "");
    EXPECT_EQ(text("/config/services/deviceUID"), "dev-7f3a9c");
}

// A folder tree's entries may leave their class out; they are read as
// "DirEntry" and keep their children.
TEST_F(ShippedSchemaTest, TreeEntriesWithoutAClassAreReadAsDirEntries) {
    DataSet settings = db->get("/defaults/BackupSettings", nullptr, true);
    settings.set("backupPolicy", DataSet::fromXML(
        "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
        "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
        "<att id=\"directoryTree\"><obj><att id=\"name\"><val>root</val></att>"
        "<att id=\"isIncluded\"><val>false</val></att><att id=\"children\"><list>"
        "<obj><att id=\"name\"><val>docs</val></att><att id=\"isIncluded\"><val>false</val></att>"
        "<att id=\"children\"><list><obj><att id=\"name\"><val>work</val></att>"
        "<att id=\"isIncluded\"><val>true</val></att></obj></list></att></obj>"
        "</list></att></obj></att></obj></list></att></obj>"));
    ASSERT_EQ(commit("/config/backup", settings), "");
    EXPECT_EQ(text("/config/backup/backupPolicy/includeSets/All File Types/directoryTree/children/"
                   "docs/children/work/isIncluded"),
              "true");
}

// Without a retry interval a transient failure would be retried at the
// scheduler's next ticks, all three times in a row.
TEST_F(ShippedSchemaTest, BackupSettingsCarryARetryInterval) {
    DataSet interval = db->get("/defaults/BackupSettings", nullptr, true).get("retryInterval");
    ASSERT_NE(interval, DataSet::NullDataSet);
    EXPECT_GT(interval.intValue(0), 0);
}

// The event log's code keeps ordinals: the backup topic, which every event
// naming a snapshot has, is the one the code names.
TEST_F(ShippedSchemaTest, EventsNamingASnapshotAreOfTheBackupTopic) {
    Schema* schema = db->getSchema();
    EXPECT_EQ(enumOrdinal(*schema, "LogTopic", "Backup"), LOG_TOPIC_BACKUP);
    const std::string text = readFile(buildpaths::data("/etc/schema.xml"));
    int named = 0;
    for (size_t at = text.find("<field id=\"snapshot\""); at != std::string::npos;
         at = text.find("<field id=\"snapshot\"", at + 1)) {
        size_t cls = text.rfind("<class id=\"", at) + 11;
        std::string id = text.substr(cls, text.find('"', cls) - cls);
        SchemaClass* c = schema->getClass(id);
        if (!c->isExtends(schema->getClass("Log"))) continue;
        ++named;
        EXPECT_EQ(enumOrdinal(*schema, "LogTopic", c->getMeta("topic", nullptr)), LOG_TOPIC_BACKUP)
            << id;
    }
    EXPECT_GT(named, 0);
}
