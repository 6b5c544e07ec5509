// Import of an uploaded configuration and the state dump.
#include <fstream>
#include <typeinfo>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/DBEngine.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/DBTestStore.h"

using dbtest::EventLog;
using dbtest::SchemaDir;
using dbtest::TempStore;

namespace {

// Vetoes a schedule it does not like, and optionally everything.
class ScheduleGuard : public DBListener {
public:
    // The error text set here is what import() quotes in its problem list. With always set, even
    // the current setting is refused, which closes off each fallback.
    bool verify(DB*, DBTransaction* txn, const std::string&, DataSet data) override {
        seen = data.get("schedule").value();
        if (always || seen == "never") {
            txn->setError(always ? "refused" : "bad schedule");
            return false;
        }
        return true;
    }
    const char* name() override { return "schedule"; }
    bool always = false;
    std::string seen;
};

// Copied into plain strings so that a test can compare the whole list, order included, in one
// expectation.
std::vector<std::string> problemsOf(DataSet result) {
    std::vector<std::string> out;
    DataSet list = result.get("problems");
    for (int i = 0; i < list.length(); ++i) out.push_back(list.get(i).value());
    return out;
}

class ImportTest : public ::testing::Test {
protected:
    // Starts each test from a committed configuration with schedule "hourly" and host "old-host".
    // The guard is registered before start-up and so also judges this first commit, which is why
    // always must still be false here.
    ImportTest() : db(new DB()) {
        db->setGenericLogger(&events);
        db->registerListener("/config/backup", guard);
        db->initPersistent(1, &store);
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        db->set("/config/backup/schedule", DataSet("hourly"), txn.get(), true);
        db->set("/config/services/host", DataSet("old-host"), txn.get(), true);
        // The ASSERT macros return from the function and cannot be used in a constructor, so the
        // failure is recorded this way.
        if (!db->commit(txn)) ADD_FAILURE();
        // Drops what the set-up logged, so the tests count only events of the import.
        events.events.clear();
    }

    std::string upload(const std::string& text) {
        std::string path = store.storeDir + "/upload.xml";
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before its path is returned. A second upload in the same test overwrites the first.
        std::ofstream(path) << text;
        return path;
    }

    // The values go into the XML unescaped, so they must not contain markup characters.
    std::string uploadWith(const char* schedule, const char* host) {
        return upload(std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?><db id=\"config\" firmware=\"0.0.0.1\">"
                                  "<obj class=\"Config\"><att id=\"backup\"><obj class=\"BackupSettings\">"
                                  "<att id=\"schedule\"><val>") +
                      schedule +
                      "</val></att></obj></att><att id=\"services\"><obj class=\"Services\">"
                      "<att id=\"host\"><val>" +
                      host + "</val></att></obj></att></obj></db>");
    }

    // The database is declared last and so destroyed first, while the listener, logger and store
    // it was given still exist.
    SchemaDir schemaDir;
    TempStore store;
    EventLog events;
    ScheduleGuard guard;
    std::unique_ptr<DB> db;
};

}  // namespace

TEST_F(ImportTest, CommittedImport) {
    DataSet result = db->import(uploadWith("weekly", "new-host"), "admin");
    EXPECT_EQ(result.get("rc").intValue(), 1);
    EXPECT_TRUE(problemsOf(result).empty());
    EXPECT_EQ(events.count(40007), 1);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "new-host");
    // Looks at the text in the store as well, since reading through the database alone would not
    // show that the import was written out.
    EXPECT_NE(store.storedText().find("new-host"), std::string::npos);
}

// "never" is refused, "hourly" is put back and accepted, and the second pass finds nothing to
// object to. The import therefore commits, with rc 1 and a problem reported at the same time, and
// the host still comes from the file.
TEST_F(ImportTest, VetoedPartKeepsItsCurrentSetting) {
    DataSet result = db->import(uploadWith("never", "new-host"), "admin");
    EXPECT_EQ(result.get("rc").intValue(), 1);
    EXPECT_EQ(problemsOf(result),
              std::vector<std::string>(
                  {"Validation of /config/backup failed (bad schedule). Keeping current setting."}));
    EXPECT_EQ(events.count(40007), 1);
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "hourly");
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "new-host");
}

TEST_F(ImportTest, UnusableFileChangesNothing) {
    DBEngine* before = db->getEngineByName("config");
    // One path without a file and one file whose root is wrong and has no firmware attribute. Both
    // must fail before the engine is swapped, hence the same engine pointer and an empty event
    // list.
    for (const std::string& path : {store.storeDir + "/missing.xml", upload("<foo id='config'/>")}) {
        DataSet result = db->import(path, "admin");
        EXPECT_EQ(result.get("rc").intValue(), 0);
        ASSERT_EQ(problemsOf(result).size(), 1u);
        EXPECT_TRUE(events.events.empty());
        EXPECT_EQ(db->getEngineByName("config"), before);
    }
    // Unlike the file in the loop, this one has a firmware attribute, and the expected message is
    // the one about the root element.
    DataSet result = db->import(upload("<foo id='config' firmware='1.0.0.0'/>"), "admin");
    EXPECT_EQ(problemsOf(result), std::vector<std::string>({"Invalid configuration file: Unknown root element 'foo'"}));
    result = db->import(store.storeDir + "/missing.xml", "admin");
    EXPECT_EQ(problemsOf(result),
              std::vector<std::string>({"The uploaded file is not a valid ZYLOR configuration file"}));
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "old-host");
}

TEST_F(ImportTest, ListenerRefusingEvenTheCurrentSettingFailsTheImport) {
    DBEngine* before = db->getEngineByName("config");
    // Set only now, after the fixture's own commit has passed the guard. The guard then refuses
    // "weekly", the restored "hourly", and once more after its parts were put back, which ends the
    // import.
    guard.always = true;
    DataSet result = db->import(uploadWith("weekly", "new-host"), "admin");
    EXPECT_EQ(result.get("rc").intValue(), 0);
    EXPECT_EQ(problemsOf(result),
              std::vector<std::string>({"Import of /config/backup failed (refused). Aborting configuration import."}));
    EXPECT_EQ(events.count(40008), 1);
    EXPECT_EQ(events.count(40007), 0);
    // The very same engine object has to be back in the registry, not a copy with equal content.
    EXPECT_EQ(db->getEngineByName("config"), before);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "old-host");
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "hourly");
}

TEST(WhereWeAreAtTest, TellsWhatTheDatabaseIsDoing) {
    SchemaDir schemaDir;
    DB db;
    EXPECT_STREQ(db.whereWeAreAt(), "DB is not calling any transaction listener...\n");

    // Asks for the state from inside verify, the one moment when both phase and listener are set.
    // The answer is kept as a string because the buffer behind it is reused by the next call, such
    // as the one at the end of this test.
    class Reporter : public DBListener {
    public:
        bool verify(DB* db, DBTransaction*, const std::string&, DataSet) override {
            text = db->whereWeAreAt();
            return true;
        }
        const char* name() override { return "reporter"; }
        std::string text;
    } reporter;
    db.registerListener("/status/device", reporter);
    std::unique_ptr<DBTransaction> txn = db.startTransaction("");
    db.set("/status/device/state", DataSet("up"), txn.get(), true);
    ASSERT_TRUE(db.commit(txn));
    EXPECT_EQ(reporter.text, std::string("DB is verifying a transaction at ") + typeid(reporter).name() + "\n");
    // Phase and listener must both be cleared once the commit is over.
    EXPECT_STREQ(db.whereWeAreAt(), "DB is not calling any transaction listener...\n");
}

// Accepts its backup part only together with the services part in force.
class PairedListener : public DBListener {
public:
    bool verify(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override {
        if (path != "/config/backup") return true;
        // Only backup data has a schedule, so a re-check that passed the data of another part
        // would be refused here and the import would fail.
        if (data.get("schedule").value() == "") return false;
        // Read through the transaction, so it sees the uploaded host first and the restored one
        // after the fallback.
        if (db->get("/config/services/host", txn, false).value() != "old-host") {
            txn->setError("services changed");
            return false;
        }
        return true;
    }
    const char* name() override { return "paired"; }
};

// The listener refuses the backup part because the host is "new-host", and still does with
// "hourly" back, as the host has not changed. Then both its parts are put back and it agrees. That
// gives two equal messages, one for each part, and neither uploaded value survives.
TEST_F(ImportTest, FallbackRechecksWithTheVetoingPartsOwnData) {
    PairedListener paired;
    db->registerListener("/config/backup", paired);
    db->registerListener("/config/services", paired);
    DataSet result = db->import(uploadWith("weekly", "new-host"), "admin");
    EXPECT_EQ(result.get("rc").intValue(), 1);
    std::string text = "Validation of /config/backup failed (services changed). Keeping current setting.";
    EXPECT_EQ(problemsOf(result), std::vector<std::string>({text, text}));
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "hourly");
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "old-host");
}

// The same listener also watches a path outside the configuration. The fallback must skip that
// registration: there are two messages, not three, and the state committed beforehand stays "up".
TEST_F(ImportTest, KeepingCurrentSettingsLeavesTheListenersOtherEnginesAlone) {
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->set("/status/device/state", DataSet("up"), txn.get(), true);
    ASSERT_TRUE(db->commit(txn));
    PairedListener paired;
    db->registerListener("/config/backup", paired);
    db->registerListener("/config/services", paired);
    db->registerListener("/status/device", paired);
    DataSet result = db->import(uploadWith("weekly", "new-host"), "admin");
    EXPECT_EQ(result.get("rc").intValue(), 1);
    std::string text = "Validation of /config/backup failed (services changed). Keeping current setting.";
    EXPECT_EQ(problemsOf(result), std::vector<std::string>({text, text}));
    EXPECT_EQ(db->get("/status/device/state", nullptr, false).value(), "up");
}

// Nothing is stored first, so "daily" has to come from the defaults of the class. The last
// argument is true, as in the reads that import() and the migration make.
TEST(DefaultsReadTest, ResolvingReferencesLeavesNonSchemaPathsAlone) {
    SchemaDir schemaDir;
    DB db;
    EXPECT_EQ(db.get("/defaults/BackupSettings", nullptr, true).get("schedule").value(), "daily");
}
