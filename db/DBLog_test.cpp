/*
 * Raises database events in three situations and checks where they arrive: with a logger set on
 * the relay, with a relay that has no logger, and with no relay at all. A recording logger keeps
 * the events, and a log capture keeps the debug lines, so a test can tell that an event took one
 * way and not the other.
 */
#include "db/DBLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/Dlog.h"
#include "db/DBEventRelay.h"
#include "db/GenericLogger.h"
#include "testsupport/LogCapture.h"

namespace {

struct Event {
    int code;
    std::string object;
    std::string params;
};

// Stands in for the event log.
class RecordingLogger : public GenericLogger {
public:
    // Stores copies, so the events can be compared after the call that raised them has returned.
    void Log(int code, const std::string& object, const std::string& params) override {
        events.push_back({code, object, params});
    }
    std::vector<Event> events;
};

class DBLogTest : public ::testing::Test {
protected:
    // The current relay is shared by the whole process. Clearing it keeps the setting of one test
    // from reaching the next.
    void TearDown() override { DBEventRelay::setCurrent(nullptr); }
    std::vector<std::pair<int, std::string>> lines() const { return log.entries(); }
    // Has to take in level 4, the level at which LogHelper writes its line when there is no relay.
    LogCapture log{4};
};

TEST_F(DBLogTest, EventsReachTheRegisteredLoggerWithTheirParameterTexts) {
    struct Case {
        const char* label;
        std::function<void()> raise;
        int code;
        const char* object;
        const char* params;
    } cases[] = {
        {"FirmwareChanged", [] { DBLogFirmwareChanged("2.0.1.10", "2.0.2.3", ""); }, 40001, "",
         "previous:2.0.1.10 current:2.0.2.3"},
        {"ResetDB", [] { DBLogResetDB(""); }, 40002, "", ""},
        {"DBNotSaved", [] { DBLogDBNotSaved("obj"); }, 40003, "obj", ""},
        {"ResetField", [] { DBLogResetField("Device.name", "Value x bad", ""); }, 40004, "",
         "field:Device.name problem:Value x bad"},
        {"RemoveField", [] { DBLogRemoveField("Device.junk", ""); }, 40005, "",
         "field:Device.junk"},
        {"RemoveArrayElement", [] { DBLogRemoveArrayElement("ipv4[]", "Value x bad", ""); }, 40006,
         "", "type:ipv4[] problem:Value x bad"},
        {"ImportSucceeded", [] { DBLogImportSucceeded("admin"); }, 40007, "admin", ""},
        {"ImportFailed", [] { DBLogImportFailed("admin"); }, 40008, "admin", ""},
        // An empty value leaves its item out.
        {"FirmwareChangedNoPrevious", [] { DBLogFirmwareChanged("", "2.0.2.3", ""); }, 40001, "",
         "current:2.0.2.3"},
    };
    DBEventRelay db;
    DBEventRelay::setCurrent(&db);
    RecordingLogger logger;
    db.setGenericLogger(&logger);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both records are emptied, so a case is judged by its own event alone.
        logger.events.clear();
        log.clear();
        c.raise();
        // A fatal check, because the lines below read element 0.
        ASSERT_EQ(logger.events.size(), 1u);
        EXPECT_EQ(logger.events[0].code, c.code);
        EXPECT_EQ(logger.events[0].object, c.object);
        EXPECT_EQ(logger.events[0].params, c.params);
        EXPECT_TRUE(log.entries().empty());
    }
}

// The relay itself writes the debug line while it has no logger. The event is not kept for later:
// a logger set afterwards starts empty.
TEST_F(DBLogTest, BeforeALoggerIsSetTheEventGoesToTheDebugLogOnly) {
    DBEventRelay db;
    DBEventRelay::setCurrent(&db);
    DBLogFirmwareChanged("2.0.1.10", "2.0.2.3", "");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].first, 10002);  // level 2
    EXPECT_EQ(lines()[0].second,
              "DB::genericLog called before initialized, code: 40001, details: "
              "previous:2.0.1.10 current:2.0.2.3");

    // Set and then detached again: back to the debug log.
    RecordingLogger logger;
    db.setGenericLogger(&logger);
    db.setGenericLogger(nullptr);
    DBLogResetDB("");
    EXPECT_TRUE(logger.events.empty());
    // The capture is not cleared in between, so the new line is the second one, at index 1.
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1].second, "DB::genericLog called before initialized, code: 40002, details: ");
}

TEST_F(DBLogTest, WithoutADatabaseTheEventIsADebugLineOfLevelFour) {
    DBLogRemoveField("Device.junk", "");
    ASSERT_EQ(lines().size(), 1u);
    // The recorded number is 10000 plus the level, so level 4 gives 10004.
    EXPECT_EQ(lines()[0].first, 10004);
    EXPECT_EQ(lines()[0].second, "Cannot Log message, code: 40005 details: field:Device.junk");
}

TEST_F(DBLogTest, ADestroyedDatabaseIsNoLongerUsed) {
    RecordingLogger logger;
    {
        // The relay ends with this block while the logger lives on, so its events can still be
        // counted afterwards.
        DBEventRelay db;
        DBEventRelay::setCurrent(&db);
        db.setGenericLogger(&logger);
        DBLogImportSucceeded("admin");
    }
    // The destroyed relay is no longer current. The next event therefore becomes a debug line, and
    // the logger stays at one event.
    EXPECT_EQ(DBEventRelay::current(), nullptr);
    DBLogImportFailed("admin");
    ASSERT_EQ(logger.events.size(), 1u);
    EXPECT_EQ(logger.events[0].code, 40007);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].second, "Cannot Log message, code: 40008 details: ");
}

}  // namespace
