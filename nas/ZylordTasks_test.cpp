// The scheduler and the background-task registry of the running daemon,
// read through its local management API.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/DataSet.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/DaemonProcess.h"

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
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();

    ApiClient c;
    ASSERT_TRUE(c.connected());
    for (const char* path : {"/proc/schedtasks", "/proc/bgtasks"}) {
        SCOPED_TRACE(path);
        Response r = c.call(0, path);
        ASSERT_EQ(r.code, 200) << r.body;
        DataSet list = DataSet::fromXML(r.body);
        EXPECT_TRUE(list.isType(DataSet::LIST)) << r.body;
        // No module of the daemon registers a job yet.
        EXPECT_EQ(list.length(), 0) << r.body;
    }
    Response proc = c.call(0, "/proc");
    ASSERT_EQ(proc.code, 200) << proc.body;
    EXPECT_TRUE(DataSet::fromXML(proc.body).get("schedtasks").isType(DataSet::LIST)) << proc.body;
    EXPECT_FALSE(c.outOfPlace);

    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.readUntil(nullptr, kWait));
    int status = daemon.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.output();
    EXPECT_EQ(daemon.output().find("Can't register the handler"), std::string::npos) << daemon.output();
}

}  // namespace
