/*
 * Runs the session tracker against a real database whose "config" engine is non-persistent, with a
 * fixed clock and time zone. Each test creates sessions, enables tracking on them and destroys
 * them by resetting their pointers, which is what ends a session here. The outcome is read from
 * two places: the records left in the database and the logout events collected as text in a
 * vector.
 */
#include "nas/device/ActiveSessions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"

namespace {

// The base's destructor is protected; deriving gives one that lets the fixture hold a tracker by
// value.
class Tracker : public ActiveSessions {
public:
    Tracker(DB* db, std::vector<std::string>& events)
        : ActiveSessions(db, [&events](E_SessionSource source, const std::string& address, const std::string& user) {
              events.push_back(std::to_string(source) + " " + address + " " + user);
          }) {}
};

class ActiveSessionsTest : public ::testing::Test {
protected:
    ActiveSessionsTest() : db(new DB()) {
        db->registerEngine("config", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }
    int recorded() { return db->get("/status/activeSessions", nullptr, false).length(); }
    std::unique_ptr<NASSession> session(const char* user, const char* source, const char* address) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(db.get(), user, 0, source, address));
    }

    ScopedEnv etc{"ZYLOR_ETCDIR", buildpaths::data("/etc").c_str()};
    // Pinned so that creationTime and creationGMTime are the same text on any host.
    ScopedTimeZone zone{"UTC"};
    ManualClock clock{1782907200};  // 2026-07-01 12:00:00 UTC
    ScopedClock useClock{&clock};
    std::unique_ptr<DB> db;
    std::vector<std::string> events;
    // Declared after db and events because it uses both: members are destroyed in reverse order,
    // so it goes first.
    Tracker tracker{db.get(), events};
};

TEST_F(ActiveSessionsTest, TrackedSessionsAreRecordedUntilTheyEnd) {
    auto admin = session("admin", "HTTP", "10.0.0.7");
    auto system = session("", "System", "");
    admin->enableTracking(&tracker);
    system->enableTracking(&tracker);
    ASSERT_EQ(recorded(), 2);

    DataSet record = db->get("/status/activeSessions/" + admin->getDBRef(), nullptr, false);
    ASSERT_NE(record, DataSet::NullDataSet);
    EXPECT_EQ(record.get("username").value(), "admin");
    EXPECT_EQ(record.get("source").value(), "HTTP");
    EXPECT_EQ(record.get("remoteIpAddr").value(), "10.0.0.7");
    EXPECT_EQ(record.get("creationTime").value(), "2026-07-01T12:00:00");
    EXPECT_EQ(record.get("creationGMTime").value(), "2026-07-01T12:00:00");

    admin.reset();
    EXPECT_EQ(recorded(), 1);
    EXPECT_EQ(events, std::vector<std::string>{"1 10.0.0.7 admin"});
    // The system's own sessions end without a logout event.
    system.reset();
    EXPECT_EQ(recorded(), 0);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ActiveSessionsTest, WhileClosingEndingSessionsChangeNothing) {
    auto admin = session("admin", "Local", "");
    admin->enableTracking(&tracker);
    // Set after tracking began, so the record already exists and must survive the reset below.
    tracker.setClosing();
    admin.reset();
    EXPECT_EQ(recorded(), 1);
    EXPECT_TRUE(events.empty());
}

}  // namespace
