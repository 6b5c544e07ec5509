/*
 * Checks which audit events a configuration change raises and what a read of the event log
 * returns. The audit cases build DataSets for the state before and after a change, pass them to
 * AuditLog or LogChanges, and compare the recorded events of code 20011 with the expected text.
 * The engine cases write events at chosen times, then read /logs through the database. Both groups
 * take the logger, the recording writer and the database from LoggerFixture.
 */
#include "libmodules/AuditLog.h"

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/tests/DBTestSchema.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::LoggerFixture;
using logtest::SeenEvent;

namespace {

class AuditTest : public LoggerFixture {
protected:
    // Reduces each audit event to "user|details", so one comparison covers the number, order, user
    // and text of the events.
    std::vector<std::string> audits() {
        std::vector<std::string> out;
        for (const SeenEvent& e : writer->withCode(20011)) out.push_back(e.user + "|" + e.details);
        return out;
    }
};

// Two items are enough to tell a change of "mode" alone from a change that touches something else.
DataSet settings(const char* mode, const char* other) {
    DataSet s(DataSet::OBJECT, "X", nullptr, false);
    s.setAttribute("mode", DataSet(mode));
    s.setAttribute("other", DataSet(other));
    return s;
}

TEST_F(AuditTest, ASettingsObjectGivesOneEventWhoseActionDependsOnWhatChanged) {
    struct Case {
        const char* name;
        DataSet after;
        const char* expected;  // empty: no event
    };
    DataSet before = settings("Disable", "a");
    // Each case is compared with mode "Disable" and other "a". Going to "Enable" alone gives
    // Enabled; the same step with other going from "a" to "b" gives Changed.
    const Case cases[] = {
        {"nothing changed", settings("Disable", "a"), ""},
        {"mode to enabled", settings("Enable", "a"), "bob|Setting:S Action:Enabled"},
        {"mode to a text outside the enum", settings("Sometimes", "a"),
         "bob|Setting:S Action:Changed"},
        {"another item", settings("Disable", "b"), "bob|Setting:S Action:Changed"},
        {"mode and another item", settings("Enable", "b"), "bob|Setting:S Action:Changed"},
    };
    // The transaction's user must win: the cases expect bob although the calls pass "ignored".
    std::unique_ptr<DBTransaction> txn = db->startTransaction("bob");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events of earlier cases would otherwise remain in the writer and break the exact
        // comparison.
        writer->clear();
        AuditLog(txn.get(), before, c.after, "S", "ignored", false);
        std::vector<std::string> expected;
        if (*c.expected) expected.push_back(c.expected);
        EXPECT_EQ(audits(), expected);
    }
    writer->clear();
    // The arguments are swapped here, so mode goes from "Enable" to "Disable".
    AuditLog(txn.get(), settings("Enable", "a"), before, "S", "", false);
    EXPECT_EQ(audits(), std::vector<std::string>({"bob|Setting:S Action:Disabled"}));
    writer->clear();
    // Without a transaction the user argument is the one reported.
    AuditLog(nullptr, before, settings("Disable", "c"), "S", "carol", false);
    EXPECT_EQ(audits(), std::vector<std::string>({"carol|Setting:S Action:Changed"}));
}

// The list's second constructor argument names the key field of its elements.
DataSet shares(std::initializer_list<std::pair<const char*, const char*>> items) {
    DataSet list(DataSet::LIST, "name", nullptr, false);
    for (const auto& item : items) {
        DataSet share(DataSet::OBJECT, "Share", nullptr, false);
        share.setAttribute("name", DataSet(item.first));
        share.setAttribute("path", DataSet(item.second));
        list.add(share, -1, true);
    }
    return list;
}

TEST_F(AuditTest, AListGivesAdditionsThenRemovalsThenChanges) {
    // By name, a is equal on both sides, b gets another path, c is only in the first list, d and e
    // only in the second. That makes four events: two additions, one removal, one change.
    DataSet before = shares({{"a", "/a"}, {"b", "/b"}, {"c", "/c"}});
    DataSet after = shares({{"a", "/a"}, {"b", "/b2"}, {"d", "/d"}, {"e", "/e"}});
    std::unique_ptr<DBTransaction> txn = db->startTransaction("bob");
    LogChanges(txn.get(), before, after, "Shares", "name", "", false, false);
    EXPECT_EQ(audits(), std::vector<std::string>({"bob|Setting:Shares Action:Added Name:d",
                                                  "bob|Setting:Shares Action:Added Name:e",
                                                  "bob|Setting:Shares Action:Removed Name:c",
                                                  "bob|Setting:Shares Action:Changed Name:b"}));
}

TEST_F(AuditTest, AListIsAuditedAtStartUpOrWithoutATransactionOnlyWhenAsked) {
    DataSet before = shares({{"a", "/a"}});
    DataSet after = shares({});
    // Stands for the start-up transaction; its user, boot, shows up in the events once they are
    // asked for.
    DBTransaction init(true, "boot", false);
    LogChanges(&init, before, after, "Shares", "name", "", false, false);
    LogChanges(nullptr, before, after, "Shares", "name", "carol", false, false);
    EXPECT_TRUE(audits().empty());
    // The same two calls with always set now report the removal of a, once for each call.
    LogChanges(&init, before, after, "Shares", "name", "", false, true);
    LogChanges(nullptr, before, after, "Shares", "name", "carol", false, true);
    EXPECT_EQ(audits(), std::vector<std::string>({"boot|Setting:Shares Action:Removed Name:a",
                                                  "carol|Setting:Shares Action:Removed Name:a"}));
}

TEST_F(AuditTest, ComparisonFailuresReachTheCaller) {
    // A list without a key field gives the comparison nothing to pair elements by, so it throws.
    DataSet keyless(DataSet::LIST, nullptr, nullptr, false);
    DataSet element(DataSet::OBJECT, "Share", nullptr, false);
    element.setAttribute("name", DataSet("a"));
    keyless.add(element, -1, true);
    std::unique_ptr<DBTransaction> txn = db->startTransaction("bob");
    EXPECT_THROW(LogChanges(txn.get(), keyless, shares({}), "S", "name", "", false, false),
                 DBException);
    // An object in place of the old list must fail as well.
    EXPECT_THROW(
        LogChanges(txn.get(), settings("a", "b"), shares({}), "S", "name", "", false, false),
        DBException);
    // Both failures come before any event is written, so no partial audit is left behind.
    EXPECT_TRUE(audits().empty());
}

// ---- The logs engine ---------------------------------------------------------

class LogsEngineTest : public LoggerFixture {};

TEST_F(LogsEngineTest, ReadsTheNewest50EventsOfTheLast100Days) {
    // One event lies a day beyond the 100-day limit, the next a day inside it.
    logger->LogInternal(30004, "", "details:old", clock.now() - 101 * 86400LL, "",
                        LOG_SOURCE_LOCAL);
    logger->LogInternal(30004, "", "details:99 days", clock.now() - 99 * 86400LL, "",
                        LOG_SOURCE_LOCAL);
    // 48 new events and the one of 99 days ago make 49, still below the limit of 50. The newest
    // comes first, so index 48 holds the oldest.
    for (int i = 1; i <= 48; ++i) LogInfo("e" + std::to_string(i), "");
    DataSet logs = db->get("/logs", nullptr, true).get("logs");
    ASSERT_EQ(logs.length(), 49);
    EXPECT_EQ(logs.get(0).get("details").value(), "e48");
    EXPECT_EQ(logs.get(48).get("details").value(), "99 days");

    // Now 51 events are young enough. The read returns 50 of them and sets hasMore for the one
    // left out.
    LogInfo("e49", "");
    LogInfo("e50", "");
    DataSet result = db->get("/logs", nullptr, true);
    EXPECT_EQ(result.get("logs").length(), 50);
    EXPECT_EQ(result.get("logs").get(0).get("details").value(), "e50");
    EXPECT_TRUE(result.get("hasMore").boolValue());
}

TEST_F(LogsEngineTest, PathsBelowAndWritesFail) {
    EXPECT_EQ(dbtest::failure([&] { db->get("/logs/logs", nullptr, false); }),
              "Logs db - path  logs not supported");
    DBEngine* engine = db->getEngineByName("logs");
    std::vector<std::string> path;
    const std::function<void()> writes[] = {
        [&] { engine->set(path, DataSet("x")); },
        [&] { engine->add(path, DataSet("x"), -1); },
        [&] { engine->remove(path); },
    };
    for (const auto& write : writes)
        EXPECT_EQ(dbtest::failure(write), "Logs DB does not support updates");
    // The whole transaction runs inside the lambda, so the refusal counts whether it comes from
    // set or from commit.
    EXPECT_EQ(dbtest::failure([&] {
                  std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
                  db->set("/logs", DataSet(DataSet::OBJECT, "Logs", nullptr, false), txn.get(),
                          true);
                  db->commit(txn);
              }),
              "Logs DB does not support updates");
}

}  // namespace
