/*
 * Checks the event log: what it stores, what it passes to writers, how it behaves when events are
 * raised from within its own write path or from other threads, when it purges, and how it builds
 * its catalogue from the schema. An event goes to the writers whatever its severity, while the
 * store takes it only up to the configured minimum; many tests compare these two sides. The purge
 * tests move a manual clock instead of waiting. The last group builds its own database and logger
 * over small schemas, to reach catalogues that the normal schema does not give.
 */
#include "libmodules/Logger.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/tests/DBTestSchema.h"
#include "libmodules/LoggerSettings.h"
#include "libmodules/tests/LoggerFixture.h"
#include "testsupport/SchemaFixture.h"

using logtest::LoggerFixture;
using logtest::SeenEvent;

namespace {

const int kInfo = 30004;    // LogInfo: severity Info (6)
const int kNotice = 30003;  // LogNotice: severity Notice (5)
// Has no row in the catalogue, which the tests for unknown codes rely on.
const int kUnknown = 12345;

// The details of the generic events among logs (audit events left aside).
std::vector<std::string> detailsOf(DataSet logs) {
    std::vector<std::string> out;
    // Changing a setting can add audit events to the store. They have no details item, so skipping
    // such events leaves the ones a test logged itself.
    for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
        if ((*it).isExist("details")) out.push_back((*it).get("details").value(""));
    return out;
}

class LoggerStore : public LoggerFixture {};

TEST_F(LoggerStore, KeepsOnlyTheNewest5000Events) {
    for (int i = 1; i <= 5001; ++i) logger->Log(kInfo, "", "details:e" + std::to_string(i));

    DataSet logs = all().get("logs");
    ASSERT_EQ(logs.length(), 5000);
    // Event 1 was dropped for number 5001. The others keep their ids, so the list now starts at 2.
    EXPECT_EQ(logs.get(0).get("id").intValue(), 2);
    EXPECT_EQ(logs.get(0).get("details").value(), "e2");
    EXPECT_EQ(logs.get(4999).get("id").intValue(), 5001);
    EXPECT_EQ(logs.get(4999).get("details").value(), "e5001");
}

TEST_F(LoggerStore, StoresUpToTheConfiguredSeverityAndWritersSeeEverything) {
    setLogging("minSeverity", DataSet("Notice"));
    // Lower numbers are more severe: Notice is 5, so an Info event with 6 lies beyond the limit.
    ASSERT_EQ(logger->getSettings()->getMinSeverity(), 5);
    // Forgets what the change of the setting itself may have raised, so that exactly the two
    // events below are counted.
    writer->clear();

    logger->Log(kNotice, "admin", "details:kept");
    logger->Log(kInfo, "admin", "details:dropped");

    EXPECT_EQ(detailsOf(all().get("logs")), std::vector<std::string>({"kept"}));
    std::vector<SeenEvent> seen = writer->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].severity, 5);
    EXPECT_EQ(seen[1].severity, 6);
    EXPECT_EQ(seen[1].message, "Information");
    EXPECT_EQ(seen[1].user, "admin");
}

TEST_F(LoggerStore, AnUnknownCodeHasSeverity7AndIsNotStoredByDefault) {
    logger->Log(kUnknown, "", "what:ever");

    EXPECT_EQ(logger->GetLogSeverity(kUnknown), 7);
    // Severity 7 lies beyond the default minimum Info (6). The writer still gets the event, with
    // topic 0 and an empty message in place of the catalogue's values.
    EXPECT_EQ(storedCount(), 0);
    std::vector<SeenEvent> seen = writer->withCode(kUnknown);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].severity, 7);
    EXPECT_EQ(seen[0].topic, 0);
    EXPECT_EQ(seen[0].message, "");
}

TEST_F(LoggerStore, TheCatalogueRowsComeFromTheSchema) {
    // Start values that the catalogue row does not have, so the checks below prove that the call
    // filled them in.
    E_LogTopic topic = -1;
    E_LogSeverity severity = -1;
    std::string message;
    ASSERT_TRUE(logger->GetLogCodeParams(20046, topic, severity, message));
    EXPECT_EQ(message, "The volume of the event log is not ready; events are kept in memory");
    EXPECT_EQ(topic, 1);
    EXPECT_EQ(severity, 4);
}

TEST_F(LoggerStore, DebugLinesBecomeEventsOfTheirLevel) {
    // The level picks the code: 10000 plus the level, so 1 becomes 10001 and 2 becomes 10002.
    DlogFunc(1, "disk %s failed", "sdb");
    DlogFunc(2, "a warning");
    std::string longLine(300, 'x');
    DlogFunc(1, "%s", longLine.c_str());

    std::vector<SeenEvent> errors = writer->withCode(10001);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].user, "");
    EXPECT_EQ(errors[0].details, "details:disk sdb failed");
    // The text of a line is cut at 200 characters, and the "details:" in front does not count
    // towards them.
    EXPECT_EQ(errors[1].details, "details:" + std::string(200, 'x'));
    ASSERT_EQ(writer->withCode(10002).size(), 1u);

    DataSet stored = all().get("logs");
    ASSERT_EQ(stored.length(), 3);
    EXPECT_STREQ(stored.get(0).getClass(), "ErrorLog");
    EXPECT_EQ(stored.get(0).get("details").value(), "disk sdb failed");
}

TEST_F(LoggerStore, DebugLevelLinesAreKeptOnlyWhereSomethingTakesThem) {
    logtest::ScopedDebugLevel debugOn(4);
    // A writer takes every line; the store, at Info, none of level 4.
    DlogFunc(4, "seen by the writer");
    ASSERT_EQ(writer->withCode(10004).size(), 1u);
    EXPECT_EQ(writer->withCode(10004)[0].details, "details:seen by the writer");
    EXPECT_EQ(storedCount(), 0);
    EXPECT_TRUE(logger->takesDebugLine(10004));

    // Without writers only the store is left to ask. At Info it refuses level 4 but still takes
    // level 3.
    logger->ClearWriters();
    EXPECT_FALSE(logger->takesDebugLine(10004));
    EXPECT_TRUE(logger->takesDebugLine(10003));
    DlogFunc(4, "kept nowhere");
    EXPECT_EQ(storedCount(), 0);

    // The store's minimum lowered to Debug takes them again.
    setLogging("minSeverity", DataSet("Debug"));
    EXPECT_TRUE(logger->takesDebugLine(10004));
    DlogFunc(4, "stored");
    EXPECT_EQ(detailsOf(all().get("logs")), std::vector<std::string>({"stored"}));
}

TEST_F(LoggerStore, TheEchoOfAnEventIsNoEventOfItsOwn) {
    // At this level the logger echoes an event as a debug line, and debug lines become events.
    // Without a guard, one event would lead to the next.
    logtest::ScopedDebugLevel echoOn(4);
    logger->Log(kInfo, "", "details:once");
    EXPECT_EQ(writer->events().size(), 1u);
    EXPECT_EQ(storedCount(), 1);
}

TEST_F(LoggerStore, AnEventRaisedInsideTheWritePathIsDroppedOnThatThreadOnly) {
    // Declared outside the callback because it can only be joined after Log has returned: the
    // callback runs with the lock held, and the thread waits for that lock.
    std::thread other;
    writer->onEvent = [&](int code) {
        // The other thread's event reaches this callback too. Reacting to it would assign to a
        // thread that is still joinable, which ends the program.
        if (code != kNotice) return;
        logger->Log(kInfo, "", "details:same thread");
        // Waits for the lock held here, and is written once it is free.
        other = std::thread([&] { logger->Log(kInfo, "", "details:other thread"); });
    };
    logger->Log(kNotice, "", "details:first");
    other.join();

    EXPECT_EQ(detailsOf(all().get("logs")), std::vector<std::string>({"first", "other thread"}));
}

// A clock that tells when a given thread reads it: a thread raising an
// event reads the time before it waits for the event log's lock.
class WatchingClock : public ManualClock {
public:
    timespec realtime() override {
        if (std::this_thread::get_id() == watched.load()) {
            // The flag is set under the mutex, so a waiter cannot miss the change between testing
            // it and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            reached = true;
            cv.notify_all();
        }
        return ManualClock::realtime();
    }
    // The default id belongs to no running thread, so nothing is reported until a test names one.
    std::atomic<std::thread::id> watched{std::thread::id()};
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
};

TEST_F(LoggerStore, ADebugLineOfAnotherThreadIsLoggedWhileOneIsBeingTurnedIntoAnEvent) {
    WatchingClock watching;
    ScopedClock scope(&watching);
    std::thread other;
    bool otherReached = false;
    writer->onEvent = [&](int code) {
        // The second line has code 10001 as well and comes back here. The joinable() test stops it
        // from starting a thread over the one still held.
        if (code != 10001 || other.joinable()) return;
        other = std::thread([&] {
            // The thread names itself before it writes its line, so its reading of the clock
            // cannot come too early to be noticed.
            watching.watched = std::this_thread::get_id();
            DlogFunc(1, "from the other thread");
        });
        // Hold the first line's event until the other thread's line has
        // reached the event log (bounded: a dropped line never does).
        std::unique_lock<std::mutex> lock(watching.mutex);
        // Waiting releases the mutex, which the other thread needs to set the flag. The predicate
        // also covers a flag that was set before the wait began.
        otherReached =
            watching.cv.wait_for(lock, std::chrono::seconds(10), [&] { return watching.reached; });
    };
    DlogFunc(1, "from this thread");
    other.join();

    EXPECT_TRUE(otherReached);
    std::vector<SeenEvent> lines = writer->withCode(10001);
    ASSERT_EQ(lines.size(), 2u);
    // The other line comes second, since its event had to wait until the first was written.
    EXPECT_EQ(lines[1].details, "details:from the other thread");
}

TEST_F(LoggerStore, TheDatabaseIdIsPublishedAndStaysTheSame) {
    int published = db->get("/status/logging/dbId", nullptr, false).intValue();
    EXPECT_EQ(published, logger->GetLogDBID(""));
    EXPECT_EQ(logger->GetLogDBID(""), logger->GetLogDBID(""));
    // The id fits into 16 bits without a sign.
    EXPECT_GE(published, 0);
    EXPECT_LE(published, 65535);
}

TEST_F(LoggerStore, DatabaseEventsArriveThroughTheGenericLogger) {
    // Nothing here calls the event log directly: the database passes the event on, and its code
    // selects the class RemoveFieldLog, whose item "field" takes the value.
    db->Log(40005, "admin", "field:backup");
    std::vector<SeenEvent> seen = writer->withCode(40005);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, "admin");
    DataSet stored = all().get("logs");
    ASSERT_EQ(stored.length(), 1);
    EXPECT_STREQ(stored.get(0).getClass(), "RemoveFieldLog");
    EXPECT_EQ(stored.get(0).get("field").value(), "backup");
}

// ---- The purge, walked with the clock ------------------------------------

class LoggerPurge : public LoggerFixture {
protected:
    void at(int64_t offset, const std::string& name) {
        // LogInternal takes the event's time as an argument, so a test can place events in the
        // past or the future, in seconds from the manual clock's now.
        logger->LogInternal(kInfo, "", "details:" + name, clock.now() + offset, "",
                            LOG_SOURCE_LOCAL);
    }
    std::vector<std::string> left() { return detailsOf(all().get("logs")); }
};

TEST_F(LoggerPurge, TheFirstRunPurgesOldAndFarFutureEvents) {
    // The limits are exact. The keep period is 864000 seconds: an event of just that age goes, one
    // second younger stays. Ahead of the clock, 86400 seconds is still kept and 86401 is not.
    at(-864000, "exactly ten days old");
    at(-863999, "a second younger");
    at(86400, "a day ahead");
    at(86401, "more than a day ahead");
    logger->IdleHandler();
    // The purge keeps what is newer than the keep period; the query shows
    // what it can see: events of up to 100 years.
    EXPECT_EQ(left(), std::vector<std::string>({"a second younger", "a day ahead"}));
}

TEST_F(LoggerPurge, RunsAtMostHourlyUnlessTheClockWentBack) {
    // This run only sets the time from which the hour is counted.
    logger->IdleHandler();
    at(-864001, "old");
    clock.advance(3600);
    logger->IdleHandler();
    EXPECT_EQ(left().size(), 1u) << "purged within the hour";
    // After exactly 3600 seconds the purge still waits; the 3601st lets it run.
    clock.advance(1);
    logger->IdleHandler();
    EXPECT_TRUE(left().empty());

    at(-864001, "old again");
    // Going back by one second makes the event 864000 seconds old, which is still old enough to be
    // purged, although no hour has passed since the last run.
    clock.setWall(clock.now() - 1);
    logger->IdleHandler();
    EXPECT_TRUE(left().empty()) << "a clock set back purges at once";
}

TEST_F(LoggerPurge, FollowsTheConfiguredKeepPeriod) {
    setLogging("LogKeepPeriod", DataSet(30));
    // Configured in days but kept in seconds: 30 days are 2592000.
    EXPECT_EQ(logger->getSettings()->getKeepPeriod(), 30 * 86400);
    at(-29 * 86400, "29 days");
    at(-30 * 86400, "30 days");
    logger->IdleHandler();
    EXPECT_EQ(left(), std::vector<std::string>({"29 days"}));
}

// ---- The catalogue from a schema of the test's own ------------------------

std::string eventSchema(const std::string& events) {
    // The position of an option is its number: All, System and Storage are topics 0, 1 and 2, and
    // the severities run from Emergency 0 to Debug 7. Changing the order changes the numbers the
    // tests expect.
    return schemaWith(R"(
  <enum id="LogTopic" type="str">
    <option id="all">All</option><option id="system">System</option>
    <option id="storage">Storage</option>
  </enum>
  <enum id="LogSeverity" type="str">
    <option id="e">Emergency</option><option id="a">Alert</option>
    <option id="c">Critical</option><option id="r">Error</option>
    <option id="w">Warning</option><option id="n">Notice</option>
    <option id="i">Info</option><option id="d">Debug</option>
  </enum>
  <enum id="LogSourceType" type="str">
    <option id="all">All</option><option id="local">Local</option><option id="agent">Agent</option>
  </enum>
  <class id="Config"/>
  <class id="Status"/>
  <class id="Log">
    <field id="id" type="int" mandatory="false"/>
    <field id="time" type="dateTime" mandatory="false"/>
    <field id="username" type="str" mandatory="false"/>
    <field id="source" type="str" mandatory="false"/>
  </class>)" + events);
}

class OwnSchemaLogger : public ::testing::Test {
protected:
    logtest::ScopedDebugLevel level{2};
};

TEST_F(OwnSchemaLogger, OfTwoClassesWithOneCodeTheLaterGivesTheRowTheEarlierTheItems) {
    // Must come before the database, which is made without a path and so needs the schema in place
    // already.
    dbtest::SchemaDir dir(eventSchema(R"(
  <class id="AFirst" extends="Log">
    <meta id="code">500</meta><meta id="topic">System</meta>
    <meta id="severity">Error</meta><meta id="msg">first</meta>
    <field id="alpha" type="str" mandatory="false"/>
  </class>
  <class id="bSecond" extends="Log">
    <meta id="code">500</meta><meta id="topic">Storage</meta>
    <meta id="severity">Warning</meta><meta id="msg">second</meta>
    <field id="beta" type="str" mandatory="false"/>
  </class>
  <class id="Loud" extends="Log">
    <meta id="code">501</meta><meta id="topic">Nowhere</meta>
    <meta id="severity">Deafening</meta><meta id="msg">it's loud</meta>
  </class>)"));
    DB db;
    Logger logger(&db, LOG_SOURCE_LOCAL);

    E_LogTopic topic = 0;
    E_LogSeverity severity = 0;
    std::string message;
    ASSERT_TRUE(logger.GetLogCodeParams(500, topic, severity, message));
    EXPECT_EQ(message, "second");
    EXPECT_EQ(topic, 2);
    EXPECT_EQ(severity, 4);

    logger.Log(500, "", "alpha:a beta:b");
    DataSet logs = logger.Query(0, 7, 0, -1, 1, false, "", "", 0).get("logs");
    ASSERT_EQ(logs.length(), 1);
    EXPECT_STREQ(logs.get(0).getClass(), "AFirst");
    // The items are those of AFirst, which knows no beta. So " beta:b" starts no new item and
    // stays part of alpha's value.
    EXPECT_EQ(logs.get(0).get("alpha").value(), "a beta:b");
    EXPECT_FALSE(logs.get(0).isExist("beta"));

    // Severity -1 passes every filter; topic -1 matches no topic filter.
    ASSERT_TRUE(logger.GetLogCodeParams(501, topic, severity, message));
    EXPECT_EQ(severity, -1);
    EXPECT_EQ(message, "it's loud");
    logger.Log(501, "", "");
    // Asking for all topics finds both events; the topic filter 2 finds only the one with code
    // 500, whose row says Storage.
    EXPECT_EQ(logger.Query(0, 7, 0, -1, 1, false, "", "", 0).get("logs").length(), 2);
    EXPECT_EQ(logger.Query(2, 7, 0, -1, 1, false, "", "", 0).get("logs").length(), 1);
}

TEST_F(OwnSchemaLogger, ACodeThatIsNoNumberStopsTheConstruction) {
    dbtest::SchemaDir dir(eventSchema(R"(
  <class id="Broken" extends="Log">
    <meta id="code">abc</meta><meta id="topic">System</meta>
    <meta id="severity">Error</meta><meta id="msg">broken</meta>
  </class>)"));
    DB db;
    EXPECT_EQ(dbtest::failure([&] { Logger logger(&db, LOG_SOURCE_LOCAL); }),
              "Invalid log code abc for log Broken");
    // A construction that fails must not leave the logger registered as the current one, or later
    // events would go to an object that no longer exists.
    EXPECT_EQ(Logger::current(), nullptr);
}

TEST_F(OwnSchemaLogger, ASchemaWithoutEventClassesGivesAnEmptyCatalogue) {
    dbtest::SchemaDir dir(schemaWith(R"(
  <class id="Config"/>
  <class id="Status"/>)"));
    DB db;
    Logger logger(&db, LOG_SOURCE_LOCAL);
    // Without a catalogue every code is unknown, so logging must work without a row and the
    // severity falls back to 7.
    logger.Log(20000, "", "");
    EXPECT_EQ(logger.GetLogSeverity(20000), 7);
}

}  // namespace
