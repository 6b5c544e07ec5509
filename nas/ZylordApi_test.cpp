// The running daemon's local management API, reached on its abstract socket
// by a client written from the wire format, and by socat.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/DataSet.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"

using namespace daemontest;
using apitest::ApiClient;
using wirebytes::Response;

namespace {

const auto kWait = std::chrono::seconds(30);

std::string att(const char* id, const std::string& inner) {
    return "<att id=\"" + std::string(id) + "\">" + inner + "</att>";
}
std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

std::string msgOf(const Response& r) { return DataSet::fromXML(r.body).get("msg").value(); }

// A daemon on the schema the appliance ships, in a network namespace of the
// test's own, answering on "ZYLORD_API".
class ZylordApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
        daemon.reset(new Daemon(dirs.env()));
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(daemon->readUntil("Configuration loaded", kWait)) << daemon->output();
    }
    void TearDown() override {
        if (!daemon) return;
        kill(daemon->pid(), SIGTERM);
        EXPECT_TRUE(daemon->readUntil(nullptr, kWait));
        int status = daemon->reap();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon->output();
    }
    // Reads the daemon's output for a while, so that it never waits on its
    // terminal.
    void pump(std::chrono::milliseconds ms) { daemon->readUntil("\x01never\x01", ms); }

    DaemonDirs dirs;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(ZylordApiTest, DatabaseThroughTheSocket) {
    ApiClient c;
    ASSERT_TRUE(c.connected());

    Response put = c.call(1, "/config/logging/general/LogKeepPeriod", val("42"));
    EXPECT_EQ(put.code, 200);
    EXPECT_EQ(DataSet::fromXML(put.body).value(), "42");

    Response config = c.call(0, "/config");
    ASSERT_EQ(config.code, 200);
    DataSet tree = DataSet::fromXML(config.body);
    EXPECT_TRUE(tree.isType(DataSet::OBJECT));
    EXPECT_EQ(tree.get("logging/general/LogKeepPeriod").value(), "42");

    Response invalid = c.call(1, "/config/logging/general",
                              "<obj class=\"GenLogConfig\">" + att("LogKeepPeriod", "<obj/>") +
                                  att("minSeverity", "<obj/>") + "</obj>");
    EXPECT_EQ(invalid.code, 500);
    EXPECT_EQ(msgOf(invalid), "Validation Failed") << invalid.body;
    EXPECT_STREQ(DataSet::fromXML(invalid.body).getClass(), "ErrorReport");

    Response missing = c.call(0, "/config/nosuch");
    EXPECT_EQ(missing.code, 404);

    // A command object: the database's own "add", to a list of the backup
    // settings.
    ASSERT_EQ(c.call(1, "/config/backup",
                     backupdaemon::backupSettingsXML(
                         "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list/>"
                         "</att><att id=\"excludeSets\"><list/></att></obj></att>"))
                  .code,
              200);
    const std::string sets = "/config/backup/backupPolicy/excludeSets";
    Response added = c.call(3, sets,
                            "<obj>" + att("type", val("db")) + att("name", val("add")) +
                                att("param", "<obj class=\"BackupSet\">" + att("name", val("films")) +
                                                 att("isEnabled", val("true")) + "</obj>") +
                                "</obj>");
    EXPECT_EQ(added.code, 200) << added.body;
    EXPECT_EQ(DataSet::fromXML(c.call(0, sets + "/films/name").body).value(), "films");

    Response removed = c.call(2, sets + "/films");
    EXPECT_EQ(removed.code, 200);
    EXPECT_EQ(c.call(2, sets + "/films").code, 404);
    EXPECT_FALSE(c.outOfPlace);
}

TEST_F(ZylordApiTest, HundredClientsAtOnceBesideABrokenAndAStalledOne) {
    ApiClient setup;
    ASSERT_EQ(setup.call(1, "/config/logging/general/LogKeepPeriod", val("42")).code, 200);

    // One sends garbage, one stops in the middle of a PDU.
    ApiClient garbage, stalled;
    ASSERT_TRUE(garbage.sendRaw(std::string("\x00\x09\x00\x01\x00\x02zz", 8)));
    ASSERT_TRUE(stalled.sendRaw(wirebytes::request(1, 0, "/config").substr(0, 10)));

    const int kClients = 100;
    std::atomic<int> ok{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            ApiClient c;
            if (c.connected()) {
                Response r = c.call(0, "/config/logging/general/LogKeepPeriod", "", std::chrono::seconds(60));
                if (r.code == 200 && DataSet::fromXML(r.body).value() == "42") ++ok;
            }
            ++finished;
        });
    }
    for (int rounds = 0; rounds < 1200 && finished < kClients; ++rounds) pump(std::chrono::milliseconds(50));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients);

    // The broken one was cut off; the daemon still serves.
    garbage.await(1, std::chrono::seconds(5));
    EXPECT_TRUE(garbage.closedByPeer);
    EXPECT_EQ(ApiClient().call(0, "/config").code, 200);
}

TEST_F(ZylordApiTest, SocatGetsTheResponsePDUs) {
    std::string requestFile = dirs.dbDir() + "/get-config.bin";
    std::ofstream(requestFile, std::ios::binary) << wirebytes::request(7, 0, "/config");
    // socat pads the abstract name to the whole address, as the daemon does,
    // and keeps its side open after the request so the answer can come back.
    std::string cmd = "socat -t 2 - ABSTRACT-CONNECT:ZYLORD_API,unix-tightsocklen=0,shut-none < " +
                      requestFile;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);

    std::vector<wirebytes::Pdu> pdus = wirebytes::takePdus(out);
    Response r;
    for (const auto& pdu : pdus) {
        EXPECT_EQ(pdu.seq, 7u);
        EXPECT_TRUE(wirebytes::addToResponse(r, pdu));
    }
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.ended);
    // The configuration's tree: Config always has "logging".
    EXPECT_TRUE(DataSet::fromXML(r.body).isExist("logging")) << r.body;
}

// The daemon's event log, configured and read at "/config/logging/general".
class ZylordEventLogApiTest : public ZylordApiTest {
protected:

    // POSTs the event-log command method with a parameter object of class
    // cls holding items.
    Response command(ApiClient& c, const char* method, const char* cls,
                     const std::string& items = "") {
        std::string param = "<obj class=\"" + std::string(cls) + "\">" + items + "</obj>";
        return c.call(3, "/config/logging/general",
                      "<obj>" + att("name", val(method)) + att("param", param) + "</obj>");
    }
    static std::vector<long long> idsOf(DataSet logs) {
        std::vector<long long> ids;
        for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
            ids.push_back((*it).get("id").int64Value());
        return ids;
    }
};

TEST_F(ZylordEventLogApiTest, GenLogConfigCommandsAndTheNewestEvents) {
    ApiClient c;
    ASSERT_TRUE(c.connected());

    // The start-up event is stored before the API answers anything.
    Response newest = command(c, "pagedQuery", "QueryLogsParam", att("countLimit", val("1")));
    ASSERT_EQ(newest.code, 200) << newest.body;
    DataSet page = DataSet::fromXML(newest.body);
    ASSERT_EQ(page.get("logs").length(), 1) << newest.body;
    EXPECT_STREQ((*page.get("logs").begin()).getClass(), "DeviceStartedUpLog") << newest.body;

    // An unknown topic is refused, and clears nothing.
    Response refused = command(c, "clear", "ClearLogsParam", att("topic", val("Bogus")));
    EXPECT_EQ(refused.code, 500);
    EXPECT_EQ(msgOf(refused), "Unknown log topic \"Bogus\"") << refused.body;
    Response still = command(c, "query", "QueryLogsParam", att("countLimit", val("1")));
    EXPECT_EQ(idsOf(DataSet::fromXML(still.body)), idsOf(page.get("logs"))) << still.body;

    Response cleared = command(c, "clear", "ClearLogsParam", att("topic", val("All")));
    EXPECT_EQ(cleared.code, 200) << cleared.body;
    EXPECT_EQ(cleared.body, "");
    // "query" answers the list alone; left is the audit of the clearing.
    Response afterClear = command(c, "query", "QueryLogsParam");
    ASSERT_EQ(afterClear.code, 200) << afterClear.body;
    DataSet left = DataSet::fromXML(afterClear.body);
    ASSERT_TRUE(left.isType(DataSet::LIST)) << afterClear.body;
    ASSERT_EQ(left.length(), 1) << afterClear.body;
    DataSet audit = *left.begin();
    EXPECT_STREQ(audit.getClass(), "AuditLog");
    EXPECT_EQ(audit.get("Name").value(""), "All") << afterClear.body;

    // More audited changes than "/logs" shows, the last one a clearing.
    for (int days = 11; days <= 70; ++days) {
        Response put =
            c.call(1, "/config/logging/general/LogKeepPeriod", val(std::to_string(days)));
        ASSERT_EQ(put.code, 200) << put.body;
    }
    ASSERT_EQ(command(c, "clear", "ClearLogsParam", att("topic", val("Storage"))).code, 200);

    Response logs = c.call(0, "/logs");
    ASSERT_EQ(logs.code, 200) << logs.body;
    DataSet shown = DataSet::fromXML(logs.body).get("logs");
    std::vector<long long> ids = idsOf(shown);
    ASSERT_EQ(ids.size(), 50u) << logs.body;
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i - 1], ids[i]) << "newest first";
    DataSet first = *shown.begin();
    EXPECT_EQ(first.get("Name").value(""), "Storage") << logs.body;

    // The command's reading agrees: everything since the first clearing,
    // and a page of it.
    std::vector<long long> all =
        idsOf(DataSet::fromXML(command(c, "query", "QueryLogsParam").body));
    ASSERT_GE(all.size(), 62u);
    EXPECT_EQ(std::vector<long long>(all.begin(), all.begin() + 50), ids);
    Response paged = command(c, "pagedQuery", "QueryLogsParam",
                             att("countLimit", val("2")) + att("startFrom", val("1")));
    ASSERT_EQ(paged.code, 200) << paged.body;
    page = DataSet::fromXML(paged.body);
    EXPECT_TRUE(page.get("hasMore").boolValue());
    EXPECT_EQ(idsOf(page.get("logs")), std::vector<long long>({ids[1], ids[2]}));

    // "/logs" is read only.
    Response write = c.call(1, "/logs", "<obj/>");
    EXPECT_EQ(write.code, 500);
    EXPECT_EQ(msgOf(write), "Logs DB does not support updates") << write.body;
    EXPECT_FALSE(c.outOfPlace);
}

}  // namespace
