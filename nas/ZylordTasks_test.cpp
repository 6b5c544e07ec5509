// The scheduler and the background-task registry of the running daemon,
// read through its local management API.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/DB.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "libaapi/AAPISDbResponders.h"
#include "libaapi/tests/ConnTestSupport.h"
#include "libaapi/tests/WireBytes.h"
#include "libmodules/TaskScheduler.h"
#include "libmodules/tests/SchedFixture.h"
#include "nas/AAPISListener.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/DaemonProcess.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"

using namespace daemontest;
using apitest::ApiClient;
using wirebytes::Response;

namespace {

const auto kWait = std::chrono::seconds(30);

TEST(ZylordTasksTest, ProcListsServedOnTheApiSocket) {
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    DaemonDirs dirs;  // the shipped schema
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    // The wait comes before the first connection, so that the requests below are sent to a daemon
    // that has reported its configuration loaded.
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();

    ApiClient c;
    ASSERT_TRUE(c.connected());
    for (const char* path : {"/proc/schedtasks", "/proc/bgtasks"}) {
        SCOPED_TRACE(path);
        Response r = c.call(0, path);
        ASSERT_EQ(r.code, 200) << r.body;
        DataSet list = DataSet::fromXML(r.body);
        // The type is checked apart from the length: an empty list must still come back as a list,
        // not as some other empty value.
        EXPECT_TRUE(list.isType(DataSet::LIST)) << r.body;
        // No module of the daemon registers a job yet.
        EXPECT_EQ(list.length(), 0) << r.body;
    }
    // Reading the parent must carry the list too, not only a request for its own path.
    Response proc = c.call(0, "/proc");
    ASSERT_EQ(proc.code, 200) << proc.body;
    EXPECT_TRUE(DataSet::fromXML(proc.body).get("schedtasks").isType(DataSet::LIST)) << proc.body;
    EXPECT_FALSE(c.outOfPlace);

    // The output is read on after the signal and before the process is reaped, so the check for
    // handler errors below also covers what the daemon prints while stopping.
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.readUntil(nullptr, kWait));
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("Can't register the handler"), std::string::npos) << daemon.output();
}

// Overrides nothing: the test needs only an object to register, and reads the job's planned start
// without waiting for it.
class NoJob : public Task {};

// The daemon's API listener and responders, in this process, over a
// scheduler with a job: the next start as a client of the socket reads it.
TEST(ZylordTasksTest, NextStartTimeReadThroughTheApi) {
    if (!apitest::privateNetwork()) GTEST_SKIP() << "no network namespace of our own";
    // Set before the wall clock, whose text is converted as local time, so that 10:00 here and the
    // 03:00 expected below are in the same zone.
    schedtest::ScopedTZ tz("UTC");
    conntest::TestLoop tl;
    tl.clock.setWall(schedtest::localTime("2026-04-15 10:00:00"));
    ScopedEnv etcDir("ZYLOR_ETCDIR", buildpaths::data("/etc").c_str());
    std::unique_ptr<DB> db(new DB());
    db->registerEngine("config",
                       std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")), false);
    BgTaskMgr registry(db.get(), &tl.loop);
    TaskScheduler scheduler(db.get(), &registry);
    NoJob job;
    TaskSchedule daily;
    daily.mode = SCHEDULE_DAILY;
    daily.hour = 3;
    // With each day marked, the weekday of the test's date does not affect the result.
    for (unsigned char& d : daily.days) d = 1;
    scheduler.registerTask("Backup", "Backup", &job, daily, nullptr, true);

    registerAAPISDbFactories();
    {
        AAPISListener listener(&tl.loop, [&db] {
            return NASSession::generateSession(db.get(), "", 0, "Local", "");
        });
        ASSERT_TRUE(listener.listening());
        int fd = apitest::connectApi();
        ASSERT_GE(fd, 0);
        std::string ask = wirebytes::request(1, 0, "/proc/schedtasks");
        // Nothing has run the loop yet: the request waits in the socket until tl.run below lets
        // the listener take it.
        ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        std::string pending;
        Response answer;
        // Client and server share this thread, so the read must not block: with no data recv
        // returns -1 and the loop gets its turn. Both pending and answer live outside the lambda,
        // so an answer that arrives in pieces is put together over several calls.
        ASSERT_TRUE(tl.run([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) pending.append(buf, static_cast<size_t>(n));
            for (const wirebytes::Pdu& p : wirebytes::takePdus(pending)) wirebytes::addToResponse(answer, p);
            return answer.ended;
        }));
        close(fd);
        ASSERT_EQ(answer.code, 200) << answer.body;
        DataSet list = DataSet::fromXML(answer.body);
        ASSERT_EQ(list.length(), 1) << answer.body;
        // At 10:00 on the 15th that day's 03:00 has passed, so the next daily start is 03:00 on
        // the 16th.
        EXPECT_EQ(list.get(0).get("nextStartTime").value(), "2026-04-16T03:00:00");
        EXPECT_EQ(list.get(0).get("name").value(), "Backup");
    }
}

}  // namespace
