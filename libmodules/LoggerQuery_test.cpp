/*
 * Checks which events the log's queries return, in what order, and whether they report that more
 * match. A typical test logs a few events through the fixture's logger, queries them and compares
 * ids, which count up from 1 in the order of logging. Time comes from the fixture's clock, which
 * moves only when a test advances it, so age limits and sorting by time can be checked to the
 * second. Both the prepared statements and the composed SQL are exercised, depending on the
 * parameters a test sets.
 */
#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/TimeDate.h"
#include "db/tests/DBTestSchema.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::LoggerFixture;

namespace {

const int kInfo = 30004;       // topic System (1)
const int kDiskEvent = 20015;  // LogDiskConnectedLog: topic Storage (3), item "port"

class LoggerQuery : public LoggerFixture {
protected:
    // n events "details:e<i>" of code, i from 1.
    void fill(int n, int code = kInfo) {
        for (int i = 1; i <= n; ++i) logger->Log(code, "", "details:e" + std::to_string(i));
    }
    // Keeps the order of the result, so comparing with it checks the sorting as well as the
    // selection.
    static std::vector<int> ids(DataSet result) {
        std::vector<int> out;
        DataSet logs = result.get("logs");
        for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
            out.push_back((*it).get("id").intValue());
        return out;
    }
    // from, from +/- 1, ..., to.
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        // Both ends are included and the direction follows from them: range(60, 41) counts down
        // through 20 ids. The result holds at least one id, so an empty expectation needs a plain
        // vector.
        int step = from <= to ? 1 : -1;
        for (int i = from; i != to + step; i += step) out.push_back(i);
        return out;
    }
};

TEST_F(LoggerQuery, CountLimitAndHasMore) {
    struct Case {
        int matching;
        int limit;
        int returned;
        bool hasMore;
    };
    // The second case is the boundary: 21 rows are asked for, 20 exist, so nothing more is
    // reported. Limit 0 returns no event yet still tells whether one matches, and -1 lifts the
    // limit.
    const Case cases[] = {{25, 20, 20, true},
                          {20, 20, 20, false},
                          {3, 0, 0, true},
                          {25, -1, 25, false},
                          {0, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.matching << " events, limit " << c.limit);
        // Removes the events of the previous case, which would otherwise be counted again.
        logger->ClearLogs(LOG_TOPIC_ALL);
        fill(c.matching);
        DataSet result = logger->Query(LOG_TOPIC_ALL, 7, 0, c.limit, 1, true, "", "", 0);
        EXPECT_EQ(result.get("logs").length(), c.returned);
        EXPECT_EQ(result.get("hasMore").boolValue(), c.hasMore);
        // The order of the two attributes is part of what is checked, not only their presence.
        std::vector<std::string> names;
        for (DataSet::Iterator it = result.begin(); it != result.end(); ++it)
            names.push_back(it.getName());
        EXPECT_EQ(names, std::vector<std::string>({"hasMore", "logs"}));
    }
}

TEST_F(LoggerQuery, PagesThroughTheNewestFirstOrder) {
    fill(100);
    LogQueryParams page;
    // Newest first, the offset skips ids 100 to 61 and the page holds 60 to 41; id 40 is the extra
    // row that sets hasMore. The page leaves descending alone and so relies on its default.
    page.startFrom = 40;
    page.countLimit = 20;
    page.maxAgeDays = 1;
    DataSet result = logger->Query(page);
    EXPECT_EQ(ids(result), range(60, 41));
    EXPECT_TRUE(result.get("hasMore").boolValue());

    // Only ids 10 to 1 are left after 90 rows, fewer than the limit, so hasMore is false.
    page.startFrom = 90;
    result = logger->Query(page);
    EXPECT_EQ(ids(result), range(10, 1));
    EXPECT_FALSE(result.get("hasMore").boolValue());

    // Oldest first, ids 1 to 5 are skipped and the limit of 3 gives 6 to 8.
    page.descending = false;
    page.startFrom = 5;
    page.countLimit = 3;
    EXPECT_EQ(ids(logger->Query(page)), range(6, 8));
}

TEST_F(LoggerQuery, SelectsByTopicSeverityMinimumIdAndAge) {
    fill(3);                             // ids 1-3, topic 1, severity 6
    LogDiskConnectedLog("sdb1", "");     // id 4, topic 3, severity 6
    LogDiskDisconnectedLog("sdb1", "");  // id 5, topic 3, severity 4
    // Id 6, stamped one second more than a day ago: outside an age of 1 day, inside 2. LogInternal
    // is used because Log would stamp the current time.
    logger->LogInternal(kInfo, "", "details:old", clock.now() - 86400 - 1, "", LOG_SOURCE_LOCAL);

    EXPECT_EQ(ids(logger->Query(0, 7, 0, -1, 1, false, "", "", 0)), range(1, 5));
    EXPECT_EQ(ids(logger->Query(0, 7, 0, -1, 2, false, "", "", 0)), range(1, 6));
    EXPECT_EQ(ids(logger->Query(3, 7, 0, -1, 1, true, "", "", 0)), range(5, 4));
    // The severity is an upper bound on the number, so 4 admits the event of severity 4 and leaves
    // out those of severity 6.
    EXPECT_EQ(ids(logger->Query(0, 4, 0, -1, 1, false, "", "", 0)), std::vector<int>({5}));
    // The minimum id is inclusive. Id 6 passes it but is too old for one day.
    EXPECT_EQ(ids(logger->Query(0, 7, 3, -1, 1, false, "", "", 0)), range(3, 5));

    // Age 0: only what is stamped at or after this second.
    logger->LogInternal(kInfo, "", "details:now", clock.now(), "", LOG_SOURCE_LOCAL);
    // The event just stored, id 7, is now one second old and falls below the bound; id 8 carries
    // the current second and is the only one left.
    clock.advance(1);
    logger->Log(kInfo, "", "details:later");
    EXPECT_EQ(ids(logger->Query(0, 7, 0, -1, 0, false, "", "", 0)), std::vector<int>({8}));
}

TEST_F(LoggerQuery, EventsCarryTheirClassAndItems) {
    LogConnectionToPortalFailed("portal.example", IPAddress(), 0, "timed out", 2, 60, "admin");
    // Stored without any details, to see that its item still appears, as null.
    logger->Log(kDiskEvent, "", "");
    DataSet logs = logger->Query(0, 7, 0, -1, 1, false, "", "", 0).get("logs");
    ASSERT_EQ(logs.length(), 2);

    DataSet failed = logs.get(0);
    EXPECT_STREQ(failed.getClass(), "ConnectionToPortalFailedLog");
    EXPECT_EQ(failed.get("time").value(), tDateTime(static_cast<long>(clock.now())).strVal());
    EXPECT_EQ(failed.get("username").value(), "admin");
    EXPECT_EQ(failed.get("name").value(), "portal.example");
    EXPECT_EQ(failed.get("ip"), DataSet::NullDataSet) << "an item the text lacks is null";
    EXPECT_EQ(failed.get("type").value(), "Management");
    EXPECT_EQ(failed.get("reason").value(), "timed out");
    EXPECT_EQ(failed.get("retry").value(), "2");
    EXPECT_EQ(failed.get("nextRetryDelay").value(), "60");
    EXPECT_EQ(failed.get("source").value(), "");
    // The raw text is split into the items and is not handed out as an attribute of its own.
    EXPECT_FALSE(failed.isExist("details"));

    // The attributes in their order: id, time, username, items, source.
    std::vector<std::string> names;
    for (DataSet::Iterator it = failed.begin(); it != failed.end(); ++it)
        names.push_back(it.getName());
    EXPECT_EQ(names, std::vector<std::string>({"id", "time", "username", "name", "ip", "type",
                                               "reason", "retry", "nextRetryDelay", "source"}));

    EXPECT_EQ(logs.get(1).get("port"), DataSet::NullDataSet) << "empty details";
}

TEST_F(LoggerQuery, FiltersByADetailItem) {
    LogDiskConnectedLog("S1", "");
    LogDiskConnectedLog("S10", "");
    LogDiskConnectedLog("S2", "");
    LogDiskConnectedLog("x'OR'1'='1", "");
    auto matching = [&](const std::string& field, const std::string& value) {
        return ids(logger->Query(0, 7, 0, -1, 1, false, field, value, 0));
    };
    // The filter looks for "port:S1" anywhere in the details, with no end mark after the value.
    EXPECT_EQ(matching("port", "S1"), range(1, 2)) << "S1 also matches S10";
    EXPECT_EQ(matching("port", "S2"), std::vector<int>({3}));
    // A quote is part of the value, never of the query.
    EXPECT_EQ(matching("port", "S1'OR'1'='1"), std::vector<int>());
    // Here the same kind of text is a stored value, and only the event that contains it is found.
    EXPECT_EQ(matching("port", "x'OR'1'='1"), std::vector<int>({4}));
    // Values LIKE can't match exactly leave the filter out.
    EXPECT_EQ(matching("port", "S 1"), range(1, 4));
    // As a pattern, "S_" would have matched the three ports starting with S. Getting id 4 as well
    // shows that the filter was dropped.
    EXPECT_EQ(matching("port", "S_"), range(1, 4));
    // A field without a value, or a value without a field, is ignored.
    EXPECT_EQ(matching("port", ""), range(1, 4));
    // Neither half alone makes the query a composed one, so these two run on a prepared statement.
    EXPECT_EQ(matching("", "S2"), range(1, 4));
}

TEST_F(LoggerQuery, SortsByColumnsThenById) {
    LogDiskConnectedLog("a", "");  // 1: code 20015
    fill(1);                       // 2: code 30004
    clock.advance(10);
    LogDiskConnectedLog("b", "");  // 3: code 20015, later
    LogDiskConnectedLog("c", "");  // 4: code 20015, as late
    LogQueryParams params;
    params.maxAgeDays = 1;
    params.descending = false;
    params.sortFields.emplace_back("code", true);
    // Written in capitals on purpose: column names are matched without regard to case.
    params.sortFields.emplace_back("TIME", false);
    // Code 20015 sorts before 30004, which puts id 2 last. Within it the later time comes first,
    // so 3 and 4 precede 1, and their tie is settled by ascending id.
    EXPECT_EQ(ids(logger->Query(params)), std::vector<int>({3, 4, 1, 2}));
    params.descending = true;
    // The descending flag turns only the closing id term: 3 and 4 change places, while the sort
    // fields keep their own directions.
    EXPECT_EQ(ids(logger->Query(params)), std::vector<int>({4, 3, 1, 2}));
}

TEST_F(LoggerQuery, ASortFieldThatIsNoColumnFailsWithoutTouchingTheStore) {
    fill(2);
    LogQueryParams params;
    params.maxAgeDays = 1;
    params.sortFields.emplace_back("id; DELETE FROM logs; --", true);
    // The name appears in the error text but not in any SQL.
    EXPECT_EQ(dbtest::failure([&] { logger->Query(params); }),
              "Error creating log query: no such column: id; DELETE FROM logs; --");
    EXPECT_EQ(storedCount(), 2);
}

TEST_F(LoggerQuery, SelectsBySourceType) {
    fill(2);
    DataSet agentLogs(DataSet::LIST, nullptr, nullptr, false);
    DataSet event(DataSet::OBJECT, "BackupEndedLog", nullptr, false);
    // The id within the agent's own list. The checks below find the event by its source type, not
    // by this number.
    event.setAttribute("id", DataSet(7));
    event.setAttribute("time", DataSet(tDateTime(static_cast<long>(clock.now()))));
    event.setAttribute("username", DataSet("pc-user"));
    event.setAttribute("resultMsg", DataSet("ok"));
    agentLogs.add(event, -1, true);
    logger->AddAgentLogs("pc1", agentLogs);

    LogQueryParams params;
    params.maxAgeDays = 1;
    params.descending = false;
    params.sourceType = LOG_SOURCE_AGENT;
    DataSet logs = logger->Query(params).get("logs");
    // Stops the test here if the event is missing, since the lines below read the first entry.
    ASSERT_EQ(logs.length(), 1);
    // The host name given to AddAgentLogs comes back as the event's source.
    EXPECT_EQ(logs.get(0).get("source").value(), "pc1");
    EXPECT_EQ(logs.get(0).get("resultMsg").value(), "ok");
    // The agent's event stays out, which leaves the two logged here.
    params.sourceType = LOG_SOURCE_LOCAL;
    EXPECT_EQ(ids(logger->Query(params)), range(1, 2));
}

TEST_F(LoggerQuery, ClearRemovesOneTopicOrAll) {
    fill(2);
    LogDiskConnectedLog("sdb", "");
    // Topic 3 covers the disk event only; the two events of topic 1 must survive.
    logger->ClearLogs(3);
    EXPECT_EQ(ids(logger->Query(0, 7, 0, -1, 1, false, "", "", 0)), range(1, 2));
    logger->ClearLogs(LOG_TOPIC_ALL);
    EXPECT_EQ(storedCount(), 0);
}

TEST_F(LoggerQuery, ErrorTextsOfResultCodes) {
    EXPECT_STREQ(sqlite_err_str(SQLITE_DONE), "not an error");
    EXPECT_STREQ(sqlite_err_str(SQLITE_CORRUPT), "database disk image is malformed");
    // An extended code, 10 + 256, which gets the text of its primary code SQLITE_IOERR.
    EXPECT_STREQ(sqlite_err_str(SQLITE_IOERR_READ), "disk I/O error");
    EXPECT_STREQ(sqlite_err_str(SQLITE_NOTADB), "file is encrypted or is not a database");
    EXPECT_STREQ(sqlite_err_str(12), "unknown error");
}

}  // namespace
