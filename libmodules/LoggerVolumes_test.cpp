/*
 * Checks how the event store moves between memory and SQLite files on volumes, and how it takes
 * over events from agents. The fixture offers the volumes A and B through a test file system
 * helper, and each test steers the store with SwitchVolume. Results are read from two sides:
 * through the logger or the database, and straight from the files with an SQLite shell. Events
 * that must be counted across switches are taken from the writer, because the store's own content
 * changes with the volume.
 */
#include <sys/stat.h>

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/tests/DBTestSchema.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::fileExists;
using logtest::LoggerFixture;
using logtest::sqliteShell;

namespace {

class LoggerVolumes : public LoggerFixture {
protected:
    // The logger takes ownership of the helper here, so nothing in the fixture may delete it. The
    // raw pointer is kept so that tests can still change its volumes and its ready flag.
    LoggerVolumes() {
        for (const char* name : {"A", "B"}) {
            std::string path = tmp.path() + "/" + name;
            mkdir(path.c_str(), 0700);
            helper->volumes[name] = path;
        }
        logger->SetFSHelper(std::unique_ptr<FSHelper>(helper));
    }

    std::string file(const char* volume) { return helper->volumes[volume] + "/.zylor/logs.db"; }
    int dbId() { return db->get("/status/logging/dbId", nullptr, false).intValue(); }
    // Counted at the writer and not in the store, so the number goes on growing over switches, for
    // which storedCount() would start again.
    size_t notReadyEvents() { return writer->withCode(20046).size(); }

    // A list holding one event of class classId with the given id and one
    // item, as an agent's query would answer.
    DataSet agentEvent(const char* classId, int id, const char* item = "resultMsg",
                       const char* value = "ok") {
        DataSet list(DataSet::LIST, nullptr, nullptr, false);
        DataSet event(DataSet::OBJECT, classId, nullptr, false);
        event.setAttribute("id", DataSet(id));
        event.setAttribute("time", DataSet(tDateTime(static_cast<long>(clock.now()))));
        event.setAttribute("username", DataSet("pc-user"));
        event.setAttribute(item, DataSet(value));
        // A source that must not survive: AddAgentLogs stores the agent name it was called with,
        // which the tests see as pc1.
        event.setAttribute("source", DataSet("elsewhere"));
        list.add(event, -1, true);
        return list;
    }

    logtest::TempDir tmp;
    logtest::TestFSHelper* helper = new logtest::TestFSHelper;  // owned by the logger
};

TEST_F(LoggerVolumes, MovesFromMemoryToAToBAndBackToMemory) {
    // Remembered because the return to memory at the end must publish this same id again, while A
    // and B each publish the id held in their own file.
    int memoryId = dbId();
    LogDiskConnectedLog("sdb", "admin");
    // The agent's id 7 is not kept: the event becomes number 2 in the store. The agents table
    // notes 8, the id after it, as the place where the next query starts.
    logger->AddAgentLogs("pc1", agentEvent("BackupEndedLog", 7));

    ASSERT_EQ(logger->SwitchVolume("A", nullptr), 0);
    EXPECT_EQ(logger->currentVolume(), "A");
    EXPECT_EQ(logger->currentPrefix(), "db_0");
    struct stat st;
    ASSERT_EQ(stat((helper->volumes["A"] + "/.zylor").c_str(), &st), 0);
    // The mask removes the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0771u);
    // Every event moves with its source and source type, under new ids.
    EXPECT_EQ(
        sqliteShell(file("A"), "SELECT id,code,username,details,source,source_type FROM logs;"),
        "1|20015|admin|port:sdb||Local\n2|20010|pc-user|resultMsg:ok|pc1|Agent\n");
    EXPECT_EQ(sqliteShell(file("A"), "SELECT hostname,logid FROM agents;"), "pc1|8\n");
    EXPECT_EQ(std::to_string(dbId()) + "\n", sqliteShell(file("A"), "SELECT id FROM logid;"));
    EXPECT_NE(sqliteShell(file("A"), "SELECT name FROM sqlite_master WHERE type='trigger';"), "");
    EXPECT_EQ(storedCount(), 2);

    LogDiskConnectedLog("sdc", "");
    ASSERT_EQ(logger->SwitchVolume("B", nullptr), 0);
    EXPECT_EQ(logger->currentPrefix(), "db_1");
    // Only a switch from memory carries events along. Between volumes, each file keeps its own, so
    // B starts empty.
    EXPECT_EQ(storedCount(), 0) << "A's events stay in A";
    LogDiskConnectedLog("sdd", "");
    // Three are the two events moved from memory and sdc, written while A was current. The event
    // for sdd went to B.
    EXPECT_EQ(sqliteShell(file("A"), "SELECT count(*) FROM logs;"), "3\n");
    EXPECT_EQ(sqliteShell(file("B"), "SELECT details FROM logs;"), "port:sdd\n");
    EXPECT_EQ(std::to_string(dbId()) + "\n", sqliteShell(file("B"), "SELECT id FROM logid;"));

    ASSERT_EQ(logger->SwitchVolume("Memory", nullptr), 0);
    EXPECT_EQ(logger->currentVolume(), "");
    EXPECT_EQ(logger->currentPrefix(), "");
    EXPECT_EQ(storedCount(), 0) << "memory starts empty again";
    EXPECT_EQ(dbId(), memoryId);
    EXPECT_EQ(sqliteShell(file("B"), "SELECT count(*) FROM logs;"), "1\n");

    // A volume attached again gets a name never used before.
    ASSERT_EQ(logger->SwitchVolume("A", nullptr), 0);
    // The number counts attachments and does not belong to a volume: A was db_0 at first and is
    // db_2 now, after B took db_1. Its three events are still there.
    EXPECT_EQ(logger->currentPrefix(), "db_2");
    EXPECT_EQ(storedCount(), 3);
}

TEST_F(LoggerVolumes, MemoryNamesWhileInMemoryChangeNothing) {
    for (const char* name : {"Memory", "Automatic", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logger->SwitchVolume(name, nullptr), 0);
        EXPECT_EQ(logger->currentPrefix(), "");
    }
    EXPECT_EQ(notReadyEvents(), 0u);
}

TEST_F(LoggerVolumes, AVolumeThatIsNotReadyIsReportedOnceInMemoryAndAtEverySwitchFromAVolume) {
    // From memory, the repeated switch to the same missing volume adds no second event, so the
    // store can be asked again without flooding the log.
    logger->SwitchVolume("nowhere", nullptr);
    logger->SwitchVolume("nowhere", nullptr);
    std::vector<logtest::SeenEvent> seen = writer->withCode(20046);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].details, "configuredVolume:nowhere");

    // Each round leaves a real volume for a missing one, and that is reported every time: one
    // event from before and two from here make three.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(logger->SwitchVolume("A", nullptr), 0);
        logger->SwitchVolume("gone", nullptr);
        EXPECT_EQ(logger->currentVolume(), "") << "the store went to memory";
    }
    EXPECT_EQ(notReadyEvents(), 3u);

    // The helper now says that its volumes are not known yet. Switching to A still works, and the
    // missing volume still sends the store to memory, but the count stays at three.
    helper->ready = false;
    ASSERT_EQ(logger->SwitchVolume("A", nullptr), 0);
    logger->SwitchVolume("gone", nullptr);
    EXPECT_EQ(logger->currentVolume(), "");
    EXPECT_EQ(notReadyEvents(), 3u) << "volumes not known yet: no event";
}

TEST_F(LoggerVolumes, AFileThatCannotBeAttachedLeavesTheStoreWhereItWas) {
    // A plain file in place of the volume's directory: no .zylor directory can be made below it,
    // so attaching must fail.
    std::string notADir = tmp.path() + "/plain";
    std::ofstream(notADir) << "x";
    helper->volumes["bad"] = notADir;
    LogDiskConnectedLog("sdb", "");
    EXPECT_EQ(logger->SwitchVolume("bad", nullptr), 1);
    EXPECT_EQ(logger->currentVolume(), "");
    LogDiskConnectedLog("sdc", "");
    // One event from before the failed switch and one from after it: the old store was neither
    // emptied nor closed.
    EXPECT_EQ(storedCount(), 2);
}

// Spoils every page of an SQLite file but the first, and bumps its change
// counter so that a connection holding it reads the pages again.
void corrupt(const std::string& path) {
    // Opened for reading and writing together, which keeps the content; opening for output alone
    // would truncate the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[100];
    f.read(reinterpret_cast<char*>(header), sizeof(header));
    // SQLite stores the page size big-endian in bytes 16 and 17: 0x10 0x00 gives 4096. The value 1
    // stands for 65536, which does not fit in two bytes.
    unsigned pageSize = (header[16] << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    // The change counter is the big-endian number in bytes 24 to 27, and this is its lowest byte.
    // It wraps from 255 to 0 without a carry, which is enough, since the value only has to differ.
    header[27] = static_cast<unsigned char>(header[27] + 1);
    f.seekp(24);
    f.write(reinterpret_cast<char*>(header + 24), 4);
    std::string garbage(pageSize, '\xff');
    // Starts at the second page, so the header stays readable and the file still passes for a
    // database. With 4096-byte pages and a size of 12288, it writes at 4096 and 8192.
    for (std::streamoff at = pageSize; at < size; at += pageSize) {
        f.seekp(at);
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
}

TEST_F(LoggerVolumes, ACorruptFileIsSetAsideAndReplaced) {
    const struct {
        const char* name;
        LogQueryParams params;
    } queries[] = {{"prepared", LogQueryParams()}, {"composed", [] {
                                                        LogQueryParams p;
                                                        p.startFrom = 1;
                                                        return p;
                                                    }()}};
    for (const auto& query : queries) {
        SCOPED_TRACE(query.name);
        // The reset event is counted per round, so those of the round before must go.
        writer->clear();
        // Written in memory and moved in one go: quicker than 300 writes to a file.
        for (int i = 0; i < 300; ++i) LogDiskConnectedLog("disk " + std::string(100, 'd'), "");
        ASSERT_EQ(logger->SwitchVolume("A", nullptr), 0);
        // The 300 details of 105 characters come to more than 31,000 bytes, so with 4096-byte
        // pages there is plenty behind the first page to spoil.
        corrupt(file("A"));

        // The caller still gets the error of the failed query; the file has been replaced by the
        // time the exception arrives.
        EXPECT_EQ(dbtest::failure([&] { logger->Query(query.params); }),
                  "Error during log query: database disk image is malformed");
        EXPECT_TRUE(fileExists(helper->volumes["A"] + "/logs.db.corrupt"));
        EXPECT_EQ(logger->currentVolume(), "A");
        EXPECT_EQ(writer->withCode(20069).size(), 1u);
        // A fresh file holds the reset event, and the store works on.
        EXPECT_EQ(sqliteShell(file("A"), "SELECT code FROM logs;"), "20069\n");
        LogDiskConnectedLog("sde", "");
        DataSet logs = all().get("logs");
        ASSERT_EQ(logs.length(), 2);
        EXPECT_STREQ(logs.get(0).getClass(), "LogDBResetLog");
        // Back to memory, so that the next round can again collect its events there and move them
        // in one go.
        ASSERT_EQ(logger->SwitchVolume("", nullptr), 0);
    }
}

TEST_F(LoggerVolumes, InMemoryAFailedQueryRecoversNothing) {
    helper->volumes.clear();
    logger->SwitchVolume("", nullptr);
    EXPECT_EQ(logger->Query(LogQueryParams()).get("logs").length(), 0);
    EXPECT_TRUE(writer->withCode(20069).empty());
}

// ---- Agents ----------------------------------------------------------------

TEST_F(LoggerVolumes, AgentQueriesStartBehindWhatWasTakenOver) {
    DataSet query = logger->BuildAgentQuery("pc1");
    EXPECT_STREQ(query.getClass(), "QueryLogsParam");
    EXPECT_EQ(query.get("minSeverity").value(), "Info");
    EXPECT_EQ(query.get("minID").intValue(), 0);
    EXPECT_EQ(query.get("countLimit").intValue(), 1000);
    EXPECT_EQ(query.get("maxAgeInDays").intValue(), 10);
    EXPECT_FALSE(query.get("descOrder").boolValue());

    DataSet batch(DataSet::LIST, nullptr, nullptr, false);
    for (int id = 1; id <= 500; ++id) batch.add(agentEvent("BackupEndedLog", id).get(0), -1, true);
    logger->AddAgentLogs("pc1", batch);
    // The start is the highest id taken over plus one, kept per agent: 500 gives 501 for pc1,
    // while pc2 stays at 0.
    EXPECT_EQ(logger->BuildAgentQuery("pc1").get("minID").intValue(), 501);
    EXPECT_EQ(logger->BuildAgentQuery("pc2").get("minID").intValue(), 0);

    logger->AddAgentLogs("pc3", agentEvent("BackupEndedLog", INT_MAX));
    // INT_MAX plus one would overflow, so the start stays at INT_MAX.
    EXPECT_EQ(logger->BuildAgentQuery("pc3").get("minID").intValue(), INT_MAX);
}

TEST_F(LoggerVolumes, AgentDatabaseIdsDecideWhereTheNextQueryStarts) {
    auto next = [&] { return logger->BuildAgentQuery("pc").get("minID").intValue(); };
    // An unknown or changed database id means that the agent numbers its events anew, so the 100
    // given with it is ignored. The same call again finds the id known and takes the 100.
    logger->UpdateAgentDbId("pc", 5, 100);
    EXPECT_EQ(next(), 0) << "a database id not seen before starts from 0";
    logger->UpdateAgentDbId("pc", 5, 100);
    EXPECT_EQ(next(), 100);
    // Here -1 stands for an unknown database id: the position moves to 200 and the stored id 5
    // stays, as the next call shows.
    logger->UpdateAgentDbId("pc", -1, 200);
    EXPECT_EQ(next(), 200);
    logger->UpdateAgentDbId("pc", 5, -1);
    EXPECT_EQ(next(), 200) << "-1 kept the stored database id";
    logger->UpdateAgentDbId("pc", 6, 300);
    EXPECT_EQ(next(), 0);
}

TEST_F(LoggerVolumes, AgentEventsOfBackupOrOfAnAgentModuleAreTakenOver) {
    DataSet batch(DataSet::LIST, nullptr, nullptr, false);
    const char* classes[] = {"BackupEndedLog", "AgentConnectedLog", "DiskConnectedLog", "Nope"};
    int id = 0;
    for (const char* cls : classes)
        batch.add(agentEvent(cls, ++id, "hostname", "pc1").get(0), -1, true);
    logger->AddAgentLogs("pc1", batch);

    LogQueryParams params;
    params.sourceType = LOG_SOURCE_AGENT;
    params.descending = false;
    DataSet logs = logger->Query(params).get("logs");
    ASSERT_EQ(logs.length(), 2);
    EXPECT_STREQ(logs.get(0).getClass(), "BackupEndedLog");
    EXPECT_STREQ(logs.get(1).getClass(), "AgentConnectedLog");
    EXPECT_EQ(logs.get(1).get("hostname").value(), "pc1");
    EXPECT_EQ(logs.get(1).get("username").value(), "pc-user");
    EXPECT_EQ(logs.get(1).get("source").value(), "pc1");
    // The two events that were not taken over count as well: the highest id was 4, so the next
    // query starts at 5 and does not fetch them again.
    EXPECT_EQ(logger->BuildAgentQuery("pc1").get("minID").intValue(), 5);
}

}  // namespace
