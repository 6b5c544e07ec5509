/*
 * Tests the event log's settings and commands from the outside: configuration changes go through
 * the database, commands through sessions. Results are checked in three places: the getters of the
 * settings, the events the fixture's writer captured, and the lists that queries return. Two
 * sessions, admin and viewer, show which commands need write access. Tests that count audit events
 * empty the writer after their setup, so that just the events of the step under test are seen.
 */
#include "libmodules/LoggerSettings.h"

#include <climits>

#include <gtest/gtest.h>

#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/tests/DBTestSchema.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::LoggerFixture;
using logtest::SeenEvent;

namespace {

const char kGeneral[] = "/config/logging/general";

class LoggerSettingsTest : public LoggerFixture {
protected:
    LoggerSettingsTest()
        : admin(NASSession::generateSession(db.get(), "admin", 0, "Local", "")),
          reader(NASSession::generateSession(db.get(), "viewer", 1, "Local", "")) {}

    // Runs a "GenLogConfig" command through session.
    DataSet run(NASSession* session, const char* method, DataSet param) {
        DataSet command = NASSession::generateCmdDS(method, param, NASSession::CMD_USER_DEFINED);
        return session->execute(kGeneral, &command);
    }
    // cls must fit the command: queries take the default class, while "clear" passes
    // "ClearLogsParam".
    static DataSet params(std::initializer_list<std::pair<const char*, DataSet>> items,
                          const char* cls = "QueryLogsParam") {
        DataSet p(DataSet::OBJECT, cls, nullptr, false);
        for (const auto& item : items) p.setAttribute(item.first, item.second);
        return p;
    }
    // Stores an event dated back from the fixture's clock, so ages are exact whatever the real
    // time. detailsOf finds it again by name.
    void eventAged(int days, const std::string& name) {
        logger->LogInternal(30003, "", "details:" + name, clock.now() - days * 86400LL, "",
                            LOG_SOURCE_LOCAL);
    }
    // An event without a "details" attribute, such as an audit event, shows as "-", so it still
    // takes its place in the expected lists.
    static std::vector<std::string> detailsOf(DataSet logs) {
        std::vector<std::string> out;
        for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
            out.push_back((*it).isExist("details") ? (*it).get("details").value("") : "-");
        return out;
    }

    std::unique_ptr<NASSession> admin;
    std::unique_ptr<NASSession> reader;
};

TEST_F(LoggerSettingsTest, DefaultsHoldUntilTheConfigurationIsApplied) {
    EXPECT_EQ(logger->getSettings()->getKeepPeriod(), 864000);
    EXPECT_EQ(logger->getSettings()->getMinSeverity(), 6);
    // The default of 864000 seconds is 10 days, so a query without an age finds the event of 9
    // days and leaves out that of 11.
    eventAged(9, "9 days");
    eventAged(11, "11 days");
    EXPECT_EQ(detailsOf(run(admin.get(), "query", params({}))),
              std::vector<std::string>({"9 days"}));
}

TEST_F(LoggerSettingsTest, TheStartUpLoadSetsValuesWithoutAnAudit) {
    DataSet general = db->get(kGeneral, nullptr, false);
    general.setAttribute("LogKeepPeriod", DataSet(30));
    general.setAttribute("minSeverity", DataSet("Notice"));
    db->setWithTransaction(kGeneral, general);
    // Drops what storing the configuration raised; the check below is for audit events of the
    // start-up load alone.
    writer->clear();
    db->notifyAllListeners(true);
    EXPECT_TRUE(writer->withCode(20011).empty());
    EXPECT_EQ(logger->getSettings()->getMinSeverity(), 5);

    // A query without an age looks back over the keep period.
    eventAged(29, "29 days");
    // One day past the 30 just configured, so the query leaves it out. "not stored" is missing for
    // another reason: Info is 6, beyond the limit of 5 that "Notice" sets.
    eventAged(31, "31 days");
    LogInfo("not stored", "");
    LogWarning("w", "");
    EXPECT_EQ(detailsOf(run(admin.get(), "query", params({}))),
              std::vector<std::string>({"w", "29 days", "-"}));
}

TEST_F(LoggerSettingsTest, EachAppliedChangeIsAuditedOnce) {
    writer->clear();
    // The third argument is the user the audit event must name.
    setLogging("minSeverity", DataSet("Debug"), "alice");
    std::vector<SeenEvent> audits = writer->withCode(20011);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].user, "alice");
    EXPECT_EQ(audits[0].details, "Setting:Log Settings Action:Changed");
    EXPECT_EQ(logger->getSettings()->getMinSeverity(), 7);
}

TEST_F(LoggerSettingsTest, AutomaticStaysWithoutAHelperAndTakesTheHelpersChoice) {
    setLogging("volume", DataSet("Automatic"));
    EXPECT_EQ(db->get("/config/logging/general/volume", nullptr, false).value(), "Automatic");
    EXPECT_EQ(logger->currentVolume(), "");

    logtest::TempDir tmp;
    // The raw pointer serves the setup; SetFSHelper then takes ownership.
    auto* helper = new logtest::TestFSHelper;
    helper->volumes["B"] = tmp.path();
    helper->automatic = "B";
    logger->SetFSHelper(std::unique_ptr<FSHelper>(helper));
    // Changing the keep period is enough: canonize looks at the stored volume on each change,
    // finds "Automatic" and now has a helper that answers "B".
    setLogging("LogKeepPeriod", DataSet(11));
    EXPECT_EQ(db->get("/config/logging/general/volume", nullptr, false).value(), "B");
    EXPECT_EQ(logger->currentVolume(), "B");
    // Back in memory, the log has also let go of its file before tmp is destroyed.
    setLogging("volume", DataSet("Memory"));
    EXPECT_EQ(logger->currentVolume(), "");
}

TEST_F(LoggerSettingsTest, QueryAndPagedQueryThroughASession) {
    for (int i = 1; i <= 5; ++i) LogInfo("e" + std::to_string(i), "");

    DataSet list = run(reader.get(), "query", params({{"countLimit", DataSet(2)}}));
    EXPECT_EQ(detailsOf(list), std::vector<std::string>({"e5", "e4"})) << "newest first";

    // Skips e5 and e4 and returns e3 and e2; e1 is left over, hence hasMore.
    DataSet page = run(reader.get(), "pagedQuery",
                       params({{"countLimit", DataSet(2)}, {"startFrom", DataSet(2)}}));
    EXPECT_TRUE(page.get("hasMore").boolValue());
    EXPECT_EQ(detailsOf(page.get("logs")), std::vector<std::string>({"e3", "e2"}));

    // All the filters at once, with the order reversed: "e" matches part of each event's details,
    // and the limit of 1 then leaves the oldest.
    DataSet oldest = run(reader.get(), "query",
                         params({{"descOrder", DataSet(false)},
                                 {"countLimit", DataSet(1)},
                                 {"minSeverity", DataSet("Info")},
                                 {"topic", DataSet("System")},
                                 {"detailsField", DataSet("details")},
                                 {"detailsVal", DataSet("e")}}));
    EXPECT_EQ(detailsOf(oldest), std::vector<std::string>({"e1"}));

    // Sorting comes before the limit: with the limit applied first, the newest two, e4 and e5,
    // would be returned instead of e1 and e2.
    DataSet sorted = params({{"countLimit", DataSet(2)}});
    DataSet sortBy(DataSet::LIST, nullptr, nullptr, false);
    DataSet byDetails(DataSet::OBJECT, "LogSortField", nullptr, false);
    byDetails.setAttribute("field", DataSet("details"));
    byDetails.setAttribute("ascending", DataSet(true));
    sortBy.add(byDetails, -1, false);
    sorted.setAttribute("sortBy", sortBy);
    EXPECT_EQ(detailsOf(run(reader.get(), "query", sorted)),
              std::vector<std::string>({"e1", "e2"}));
}

TEST_F(LoggerSettingsTest, ClearDeletesATopicAndAuditsIt) {
    LogInfo("system event", "");
    LogDiskConnectedLog("sdb", "");
    // Forgets the two setup events in the writer; the stored ones stay.
    writer->clear();
    EXPECT_EQ(run(admin.get(), "clear", params({{"topic", DataSet("Storage")}}, "ClearLogsParam")),
              DataSet::NullDataSet);
    std::vector<SeenEvent> audits = writer->withCode(20011);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].details, "Setting:Event Log Action:Removed Name:Storage");
    EXPECT_EQ(audits[0].user, "admin");
    // The disk event is gone, and the "-" is the audit event, written after the clearing.
    EXPECT_EQ(detailsOf(all().get("logs")), std::vector<std::string>({"system event", "-"}));
}

TEST_F(LoggerSettingsTest, ClearOfAnUnknownTopicIsAnErrorAndClearsNothing) {
    LogInfo("kept", "");
    writer->clear();
    // The error must come before the deletion and the audit, so the stored event is still there
    // and no audit event was raised.
    EXPECT_EQ(
        dbtest::failure([&] {
            run(admin.get(), "clear", params({{"topic", DataSet("Bogus")}}, "ClearLogsParam"));
        }),
        "Unknown log topic \"Bogus\"");
    EXPECT_TRUE(writer->withCode(20011).empty());
    EXPECT_EQ(storedCount(), 1);
}

TEST_F(LoggerSettingsTest, ClearNeedsWriteAccess) {
    LogInfo("kept", "");
    // "clear" is registered with write permission, so the viewer's session is refused and the
    // event survives; the same command then works for admin.
    EXPECT_THROW(run(reader.get(), "clear", params({{"topic", DataSet("All")}}, "ClearLogsParam")),
                 Exception);
    EXPECT_EQ(storedCount(), 1);
    run(admin.get(), "clear", params({{"topic", DataSet("All")}}, "ClearLogsParam"));
    EXPECT_EQ(detailsOf(all().get("logs")), std::vector<std::string>({"-"})) << "the audit event";
}

TEST_F(LoggerSettingsTest, HugeAgesAndKeepPeriodsStayInRange) {
    DataSet general = db->get(kGeneral, nullptr, false);
    // 10^15 days would be 8.64 * 10^19 seconds, more than 64 bits hold; without the cap in apply
    // the period could turn negative.
    general.setAttribute("LogKeepPeriod", DataSet(1000000000000000LL));
    // An init transaction, so that apply adds no audit event to the lists checked below.
    DBTransaction init(true, "", false);
    logger->getSettings()->apply(db.get(), &init, kGeneral, general);
    EXPECT_GT(logger->getSettings()->getKeepPeriod(), 0);
    EXPECT_EQ(logger->getSettings()->getKeepPeriod() % 86400, 0);
    eventAged(3650, "ten years");
    // Idle work runs with the huge keep period in force; the ten-year-old event must survive it.
    logger->IdleHandler();

    // INT_MAX days are about 1.9 * 10^14 seconds, far beyond a 32-bit int, so the age has to be
    // computed in 64 bits.
    DataSet all =
        run(admin.get(), "query",
            params({{"maxAgeInDays", DataSet(INT_MAX)}, {"countLimit", DataSet(INT_MAX)}}));
    EXPECT_EQ(detailsOf(all), std::vector<std::string>({"ten years"}));
    EXPECT_EQ(detailsOf(run(admin.get(), "query", params({}))),
              std::vector<std::string>({"ten years"}));
}

}  // namespace
