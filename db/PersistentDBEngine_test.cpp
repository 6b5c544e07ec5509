/*
 * Runs the database on a temporary store and checks what reaches the stored file and what a later
 * start makes of it. The fixture replaces the DB but keeps the store, which stands for a reboot.
 * Most checks compare the stored text, the captured log and the events: 40001 for a changed
 * firmware version, 40002 for a reset to defaults and 40003 for a failed write. Uploads are tested
 * by constructing the engine directly, without a helper and with resetOnError false.
 */
#include "db/PersistentDBEngine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBListener.h"
#include "db/FileConfigStore.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/DBTestStore.h"
#include "db/tests/DataSetTestUtil.h"
#include "db/tests/Unprivileged.h"
#include "testsupport/LogCapture.h"

using dbtest::EventLog;
using dbtest::SchemaDir;
using dbtest::TempStore;

namespace {

unsigned version(const char* text) {
    unsigned v = 0;
    StringUtils::s2ver(text, v);
    return v;
}

// Counts migrations and remembers their versions.
class Migrating : public DBListener {
public:
    void migrate(DB*, DBTransaction* txn, const std::string& path, DataSet data, unsigned int oldVersion,
                 unsigned int newVersion) override {
        calls.push_back(path + " " + StringUtils::ver2s(oldVersion) + " " + StringUtils::ver2s(newVersion));
        // A migration's change reaches the file.
        if (path == "/config/services" && data != DataSet::NullDataSet)
            txn->addChange("/config/services/user", DataSet("migrated"));
    }
    const char* name() override { return "migrating"; }
    std::vector<std::string> calls;
};

class PersistenceTest : public ::testing::Test {
protected:
    // The members are all initialised before this body runs, so restart() can use events although
    // db is declared after it.
    PersistenceTest() { restart(); }

    // A new database on the same store, as after a reboot.
    void restart() {
        // The old database is destroyed before the new one is built; reset(new DB()) alone would
        // let both exist for a moment.
        db.reset();
        db.reset(new DB());
        // Counts taken after a restart therefore cover the new start only.
        events.events.clear();
        db->setGenericLogger(&events);
    }

    void setAndCommit(const char* path, DataSet value) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        db->set(path, value, txn.get(), true);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(db->commit(txn));
    }

    // The root element of the stored file (the document in doc).
    TiXmlElement* storedRoot(TiXmlDocument& doc) {
        // The returned element belongs to doc, so the caller has to keep doc alive while using it.
        doc.Parse(store.storedText().c_str());
        return doc.RootElement();
    }

    SchemaDir schemaDir;
    // Declared before db and so destroyed after it: the engine keeps a plain pointer to the store.
    TempStore store;
    EventLog events;
    std::unique_ptr<DB> db;
    const unsigned v1 = version("2.0.1.10");
    const unsigned v2 = version("2.0.2.3");
};

}  // namespace

TEST_F(PersistenceTest, StartWithoutStoredFileWritesDefaults) {
    // A first start: nothing was lost, so nothing is said to be wrong.
    LogCapture log(1);
    db->initPersistent(v1, &store);
    EXPECT_EQ(log.all(), std::vector<std::string>());
    EXPECT_EQ(events.count(40002), 0);
    EXPECT_EQ(events.count(40001), 0);

    std::string text = store.storedText();
    EXPECT_EQ(text.substr(0, text.find('\n')), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>");
    TiXmlDocument doc;
    TiXmlElement* root = storedRoot(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "db");
    std::vector<std::pair<std::string, std::string>> attributes;
    for (TiXmlAttribute* a = root->FirstAttribute(); a; a = a->Next()) attributes.emplace_back(a->Name(), a->Value());
    // Comparing the whole list also fails on an extra attribute or a changed order.
    EXPECT_EQ(attributes, (std::vector<std::pair<std::string, std::string>>{
                              {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
                              {"xsi:noNamespaceSchemaLocation", "../../db/resources/db.xsd"},
                              {"id", "config"},
                              {"version", "1"},
                              {"firmware", "2.0.1.10"}}));
    // The template holds no schedule, so "daily" can only come from the schema's defaults. The
    // next check shows that it was written as well, not just held in memory.
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
    EXPECT_NE(text.find("daily"), std::string::npos);

    std::string file = store.storeDir + "/check.xml";
    std::ofstream(file) << text;
    // A second, independent parser has to accept the file. xmllint must be installed, or the
    // command returns non-zero and the test fails.
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0);
}

TEST_F(PersistenceTest, CommitsAreWrittenAndSurviveARestart) {
    db->initPersistent(v1, &store);
    setAndCommit("/config/services/host", DataSet("portal.example"));
    // Looked up before the restart, which shows that the commit itself wrote the file.
    EXPECT_NE(store.storedText().find("portal.example"), std::string::npos);
    restart();
    db->initPersistent(v1, &store);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "portal.example");
}

TEST_F(PersistenceTest, AddedAndRemovedElementsAreWrittenAndSurviveARestart) {
    db->initPersistent(v1, &store);
    // Two sets, so that the removal below has a neighbour it must leave alone.
    for (const char* name : {"one", "two"}) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        db->add("/config/backup/sets", makeObject("BackupSet", {{"name", name}}), txn.get(), -1);
        ASSERT_TRUE(db->commit(txn));
    }
    int writes = store.stores;
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    db->remove("/config/backup/sets/one", txn.get());
    ASSERT_TRUE(db->commit(txn));
    // A removal has to make the engine dirty by itself, and one commit has to cause exactly one
    // store.
    EXPECT_EQ(store.stores, writes + 1);
    // The angle brackets limit the match to an element's whole text, so "one" inside another word
    // does not count.
    EXPECT_EQ(store.storedText().find(">one<"), std::string::npos);
    restart();
    db->initPersistent(v1, &store);
    DataSet sets = db->get("/config/backup/sets", nullptr, false);
    ASSERT_EQ(sets.length(), 1);
    EXPECT_EQ(sets.get(0).get("name").value(), "two");
}

TEST_F(PersistenceTest, RestartAtTheSameVersionChangesNothing) {
    db->initPersistent(v1, &store);
    setAndCommit("/config/services/host", DataSet("h"));
    std::string before = store.storedText();
    restart();
    Migrating listener;
    // Registered so that an unwanted migration would show up in calls.
    db->registerListener("/config/services", listener);
    // Set to zero after the preparation, so only writes made by the second start are counted.
    store.stores = 0;
    db->initPersistent(v1, &store);
    EXPECT_TRUE(listener.calls.empty());
    // Loading its own output must need neither migration nor repair; either would make the engine
    // dirty and cause a write.
    EXPECT_EQ(store.stores, 0);
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(store.storedText(), before);
}

TEST_F(PersistenceTest, RestartAtAnotherVersionMigratesEveryConfigListenerOnce) {
    db->initPersistent(v1, &store);
    setAndCommit("/config/services/host", DataSet("h"));
    restart();
    Migrating listener;
    db->registerListener("/config/services", listener);
    db->registerListener("/config/backup", listener);
    // This path lies outside the configuration, so the expected calls below leave it out.
    db->registerListener("/status/device", listener);
    db->initPersistent(v2, &store);
    // The order counts too: the listeners are called as they were registered.
    EXPECT_EQ(listener.calls, std::vector<std::string>({"/config/services 2.0.1.10 2.0.2.3",
                                                        "/config/backup 2.0.1.10 2.0.2.3"}));
    ASSERT_EQ(events.count(40001), 1);
    EXPECT_EQ(events.events.back(), std::make_pair(40001, std::string("previous:2.0.1.10 current:2.0.2.3")));
    TiXmlDocument doc;
    EXPECT_STREQ(storedRoot(doc)->Attribute("firmware"), "2.0.2.3");
    // The listener's change has to be in the file after this one start, because init flushes only
    // after migrating.
    EXPECT_NE(store.storedText().find("migrated"), std::string::npos);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "h");
}

TEST_F(PersistenceTest, UnusableStoredFilesAreReplacedByDefaults) {
    // The cases stop at different checks. For example, <db id="config"><obj/></db> passes the root
    // name and then fails on the firmware, which is looked up before the ID. In the last case the
    // object stands beside the root instead of inside it, so the root has no child element.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"not xml at all", "The uploaded file is not a valid ZYLOR configuration file"},
        {"<?xml version=\"1.0\"?><cfg id=\"config\" firmware=\"1.0.0.1\"><obj/></cfg>",
         "Invalid configuration file: Unknown root element 'cfg'"},
        {"<db firmware=\"1.0.0.1\"><obj/></db>", "Invalid configuration file: Missing ID field in root element"},
        {"<db id=\"other\" firmware=\"1.0.0.1\"><obj/></db>",
         "Invalid configuration file: Unrecognized ID field in root element"},
        {"<db id=\"config\"><obj/></db>", "Invalid configuration file: Missing firmware version"},
        // Cut off inside a whole gzip member.
        {"<?xml version=\"1.0\"?><db id=\"config\" firmware=\"1.0.0.1\"><obj class=\"Config\"><att id=\"serv",
         "The uploaded file is not a valid ZYLOR configuration file"},
        {"<db id=\"config\" firmware=\"1.0.0.1\"><obj class=\"NoSuchClass\"/></db>", "No class with id NoSuchClass"},
        {"<db id=\"config\" firmware=\"1.0.0.1\"/><obj/>",
         "Invalid configuration file: No configuration in root element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        store.store(c.text);
        // Also clears the events, so the count of one below applies to this case alone.
        restart();
        LogCapture log(2);
        db->initPersistent(v1, &store);
        EXPECT_TRUE(log.contains(std::string("loadDBFile: ") + c.message));
        EXPECT_EQ(events.count(40002), 1);
        EXPECT_EQ(events.count(40001), 0);
        EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
        TiXmlDocument doc;
        // The stored file is by now the one written from the defaults, whatever the case put
        // there.
        EXPECT_STREQ(storedRoot(doc)->Attribute("id"), "config");

        // The file the defaults replaced is kept, and the log says why and where.
        std::vector<std::string> kept = store.keptImages();
        // Stops the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(kept.empty());
        std::string packed, text;
        ASSERT_TRUE(AtomicFile::read(kept.back(), packed) && GzipString::unpack(packed, text));
        // The kept copy must unpack to exactly the rejected text, including the one that was cut
        // off.
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(log.contains(std::string("Unusable stored configuration (") + c.message + ") kept as " +
                                 kept.back()));
    }
    // Eight resets ran on the same store, so this also shows that the number of kept files stops
    // at the limit.
    EXPECT_EQ(store.keptImages().size(), FileConfigStore::kKeptImages);
}

TEST_F(PersistenceTest, AStoredImageThatIsNoGzipIsStillReplacedAndSaidSo) {
    // Kept aside by the store before the engine reads anything: that is a
    // reset, not a first start.
    ASSERT_TRUE(AtomicFile::write(store.image(), "not packed at all"));
    LogCapture log(1);
    db->initPersistent(v1, &store);
    // This message comes from the reset path, so nothingStored() must have answered false although
    // the image had already been moved away.
    EXPECT_TRUE(log.contains("loadDBFile: The uploaded file is not a valid ZYLOR configuration file"));
    EXPECT_EQ(events.count(40002), 1);
    // Exactly one: the engine's own report of unusable settings must not add a second copy.
    ASSERT_EQ(store.keptImages().size(), 1u);
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
    EXPECT_NE(store.storedText().find("daily"), std::string::npos);
}

TEST_F(PersistenceTest, RootAndIdInAnyCaseAndAnOddFirmwareAreAccepted) {
    store.store("<DB id=\"CONFIG\" version=\"x\" firmware=\"beta\"><obj class=\"Config\">"
                "<att id=\"services\"><obj class=\"Services\"><att id=\"host\"><val>kept</val></att></obj></att>"
                "</obj></DB>");
    Migrating listener;
    db->registerListener("/config/services", listener);
    db->initPersistent(v1, &store);
    EXPECT_EQ(events.count(40002), 0);
    EXPECT_EQ(listener.calls, std::vector<std::string>({"/config/services 0.0.0.0 2.0.1.10"}));
    EXPECT_EQ(events.count(40001), 1);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "kept");
}

TEST_F(PersistenceTest, AFailedWriteIsReportedAndRetried) {
    class Failing : public TempStore {
    public:
        std::string prepareStore() override {
            // The directory does not exist, so writing the working copy fails while the rest of
            // the store works as usual.
            return fail ? "/nonexistent/dir/db.xml" : TempStore::prepareStore();
        }
        // Starts as false so that the first start can write its defaults.
        bool fail = false;
    } failing;
    db->initPersistent(v1, &failing);
    failing.fail = true;
    LogCapture log(1);
    setAndCommit("/config/services/host", DataSet("first"));
    EXPECT_EQ(events.count(40003), 1);
    // The stored file still holds the earlier state; only the memory has the new host.
    EXPECT_EQ(failing.storedText().find("first"), std::string::npos);

    failing.fail = false;
    // The change itself is outside the configuration. The host is written now because the failed
    // flush left the engine dirty.
    setAndCommit("/status/device/state", DataSet("up"));  // any commit flushes
    EXPECT_NE(failing.storedText().find("first"), std::string::npos);
}

TEST_F(PersistenceTest, UploadedFileIsRefusedNotReset) {
    store.store("<db id=\"config\" firmware=\"1.0.0.1\"><obj/></db>");
    std::string path = store.storeDir + "/upload.xml";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // engine opens it.
    std::ofstream(path) << "<foo/>";
    try {
        // No helper and resetOnError false, so loadDBFile passes the exception on instead of
        // taking the template.
        PersistentDBEngine engine(db.get(), "config", path, 0, nullptr, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration file: Unknown root element 'foo'");
    }
    // Refusing an upload must not be logged as a reset of the running configuration.
    EXPECT_TRUE(events.events.empty());
}

namespace {

// TinyXML parses recursively: a file nested this deep would overflow the stack.
std::string deeplyNested() {
    // Each level takes 5 bytes to open and 6 to close, so the text comes to about 11 million
    // bytes.
    const int depth = 1000000;
    std::string text = "<db id=\"config\" firmware=\"1.0.0.1\">";
    for (int i = 0; i < depth; ++i) text += "<obj>";
    for (int i = 0; i < depth; ++i) text += "</obj>";
    return text + "</db>";
}

}  // namespace

TEST_F(PersistenceTest, ADeeplyNestedStoredFileIsReplacedByDefaults) {
    store.store(deeplyNested());
    LogCapture log(1);
    db->initPersistent(v1, &store);
    // loadDBFile uses this text for every fault readDocument reports, so the check proves the
    // refusal and not which limit caused it.
    EXPECT_TRUE(log.contains("loadDBFile: The uploaded file is not a valid ZYLOR configuration file"));
    EXPECT_EQ(events.count(40002), 1);
    EXPECT_EQ(db->get("/config/backup/schedule", nullptr, false).value(), "daily");
}

TEST_F(PersistenceTest, ADeeplyNestedUploadIsRefused) {
    std::string path = store.storeDir + "/upload.xml";
    std::ofstream(path) << deeplyNested();
    try {
        // Without a helper the text comes from XmlText::loadFile, not from the helper's copy as in
        // the test above.
        PersistentDBEngine engine(db.get(), "config", path, 0, nullptr, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "The uploaded file is not a valid ZYLOR configuration file");
    }
}

TEST_F(PersistenceTest, AnUploadThatIsNoRegularFileIsRefused) {
    std::string fifo = store.storeDir + "/upload.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never reaches an end, /tmp is a directory, and a plain open of a FIFO without a
    // writer would block, so a missing check could hang the test instead of failing it.
    for (const std::string& path : {std::string("/dev/zero"), std::string("/tmp"), fifo}) {
        try {
            PersistentDBEngine engine(db.get(), "config", path, 0, nullptr, false);
            FAIL() << path;
        } catch (const DBException& e) {
            EXPECT_STREQ(e.what(), "The uploaded file is not a valid ZYLOR configuration file") << path;
        }
    }
}

// A stored configuration that can't be read now, or can't be kept aside,
// ends the start: the defaults never replace it.
TEST(PersistentStartTest, StoreThatCannotBeReadOrKeptAsideEndsTheStartUntouched) {
    SchemaDir schemaDir;
    dbtest::TempDirs dirs;
    const std::string image = dirs.storeDir + "/db.xml.gz";
    // The part under test runs without privileges, because permission bits do not hold back root;
    // that user needs access to these directories first.
    ASSERT_TRUE(dbtest::giveAway(schemaDir.path()) && dbtest::giveAway(dirs.storeDir) &&
                dbtest::giveAway(dirs.workDir));
    // Writes a fresh image, starts a database on it and returns "started" or the exception's text.
    // Whatever the outcome, the image must be the same afterwards, byte for byte.
    auto start = [&](const std::string& stored, const std::function<void()>& spoil) {
        std::string packed;
        GzipString::pack(stored, packed);
        EXPECT_TRUE(AtomicFile::write(image, packed) && dbtest::giveAway(image));
        std::string outcome = dbtest::runUnprivileged([&] {
            try {
                FileConfigStore store(dirs.storeDir, dirs.workDir);
                // Runs after the store is constructed and before the database starts, so the
                // failure hits the start itself.
                spoil();
                DB db;
                db.initPersistent(version("2.0.1.10"), &store);
                return std::string("started");
            } catch (const Exception& e) {
                return std::string(e.what());
            }
        });
        std::string now;
        EXPECT_TRUE(AtomicFile::read(image, now)) << outcome;
        EXPECT_EQ(now, packed) << outcome;
        return outcome;
    };
    const std::string good = "<db id=\"config\" firmware=\"2.0.1.10\"><obj class=\"Config\"/></db>";
    // The content is valid here; only the missing read permission can end the start.
    EXPECT_EQ(start(good, [&] { chmod(image.c_str(), 0); }),
              "Cannot read the stored configuration " + image + ": Permission denied");
    // Mode 0500 allows reading but no renaming or creating in the directory. The file has no
    // firmware, so it is refused and then cannot be moved aside.
    EXPECT_EQ(start("<db id=\"config\"><obj/></db>", [&] { chmod(dirs.storeDir.c_str(), 0500); }),
              "Cannot keep the unusable stored configuration " + image + " aside: Permission denied");
    // Gives the owner write access again before the directory is used once more.
    ASSERT_EQ(chmod(dirs.storeDir.c_str(), 0700), 0);
    EXPECT_TRUE(FileConfigStore(dirs.storeDir, dirs.workDir).keptImages().empty());
}

namespace {

// hostXml is inserted as it stands, so a test can place comments or a declaration inside the
// value.
std::string storedWithHost(const char* firmware, const std::string& hostXml) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?><db id=\"config\" firmware=\"") +
           firmware +
           "\"><obj class=\"Config\"><att id=\"services\"><obj class=\"Services\"><att id=\"host\">" +
           hostXml + "</att></obj></att></obj></db>";
}

}  // namespace

// What the daemon writes it reads back unchanged, restart after restart.
TEST_F(PersistenceTest, StoredValuesReadBackUnchangedAcrossRestarts) {
    // The firmware equals v1, so no migration can be the cause of a rewrite.
    store.store(storedWithHost("2.0.1.10", "<val>1<!--c--></val>"));
    db->initPersistent(v1, &store);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "1");
    setAndCommit("/config/services/user", DataSet(" "));  // white space alone
    // Taken after the first rewrite, which drops the comment; from here on the text must not
    // change.
    const std::string written = store.storedText();
    EXPECT_EQ(written.find("<!--"), std::string::npos);
    // Two rounds, to catch a value that changes only when it is read a second time.
    for (int i = 0; i < 2; ++i) {
        restart();
        db->initPersistent(v1, &store);
        EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "1");
        EXPECT_EQ(db->get("/config/services/user", nullptr, false).value(), " ");
        EXPECT_EQ(store.storedText(), written);
        EXPECT_TRUE(events.events.empty());
    }
}

TEST_F(PersistenceTest, AnImportWithAStrangeDeclarationIsStoredInTheDaemonsOwnForm) {
    db->initPersistent(v1, &store);
    std::string path = store.storeDir + "/upload.xml";
    std::string text = storedWithHost("0.0.0.1", "<val>imported</val>");
    // Replaces everything up to and including the first "?>", which is the whole declaration.
    text.replace(0, text.find("?>") + 2, "<?xml version=\"&quot;\"?><!-- note -->");
    // Puts a second element next to the configuration object, which verifyDoc removes from the
    // root.
    text.insert(text.find("</db>"), "<extra>kept<!--x--></extra>");
    std::ofstream(path) << text;
    EXPECT_EQ(db->import(path, "admin").get("rc").intValue(), 1);
    const std::string written = store.storedText();
    EXPECT_EQ(written.find("&quot;"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_NE(written.find("firmware=\"2.0.1.10\""), std::string::npos);

    restart();
    db->initPersistent(v1, &store);
    EXPECT_EQ(db->get("/config/services/host", nullptr, false).value(), "imported");
    EXPECT_TRUE(events.events.empty());  // no reset, no migration from version 0
    EXPECT_EQ(store.storedText(), written);
}

TEST_F(PersistenceTest, AStoredValueThatIsNoValueResetsTheConfiguration) {
    store.store(storedWithHost("2.0.1.10", "<val><?xml version=\"1.0\"?></val>"));
    LogCapture log(1);
    db->initPersistent(v1, &store);
    // This is not the text for an unreadable file, so the parser accepted the document and a later
    // check refused the value.
    EXPECT_TRUE(log.contains("loadDBFile: XML declaration can not be inside <val> element"));
    EXPECT_EQ(events.count(40002), 1);
}
