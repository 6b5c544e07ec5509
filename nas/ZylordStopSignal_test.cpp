// SIGTERM ends the daemon wherever it comes: at each step of the start, in
// the run beside a request or a dump request, and again during the stop.
// Each point is tried several times, at a few offsets past the moment the
// daemon's output shows, for the signal to meet the start, the loop and its
// handlers in different states.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "testsupport/NetNamespace.h"

namespace {

using backupdaemon::kWait;
using daemontest::Daemon;
using daemontest::DaemonDirs;

enum class Before {
    kNothing,    // at once after the fork: the daemon may not run its own code yet
    kText,       // once the output shows the text
    kRequest,    // once a local API request was answered
    kDumpAsked,  // right after a dump request (SIGUSR1)
    kStopping,   // a second SIGTERM once the loop ended
};

struct Point {
    const char* name;
    Before before;
    const char* text;  // for kText
};

// Sends SIGTERM at the point and says how the daemon ended ("" when it did
// as it should).
std::string stopAt(const Point& p, std::chrono::microseconds offset) {
    DaemonDirs dirs;
    Daemon daemon(dirs.env());
    if (!daemon.started()) return "not started";
    bool early = p.before == Before::kNothing;
    if (p.before == Before::kText && !daemon.readUntil(p.text, kWait))
        return std::string("no \"") + p.text + "\" in\n" + daemon.output();
    if (p.before == Before::kRequest || p.before == Before::kDumpAsked || p.before == Before::kStopping) {
        if (!daemon.readUntil("The device has started", kWait)) return "not started in\n" + daemon.output();
        // Answered or refused: either way the request went through the loop.
        apitest::ApiClient c;
        if (c.connected()) backupdaemon::get(c, "/config/services");
        if (p.before == Before::kDumpAsked) kill(daemon.pid(), SIGUSR1);
    }
    // The offset is the point of the test: it moves the signal past the
    // moment the output showed, where no event can be awaited.
    if (offset.count() > 0) std::this_thread::sleep_for(offset);
    if (p.before == Before::kStopping) {
        kill(daemon.pid(), SIGTERM);
        if (!daemon.readUntil("Exiting", kWait)) return "no \"Exiting\" in\n" + daemon.output();
    }
    bool hung = false;
    int status = daemon.terminate(kWait, hung);
    if (hung) return "did not end at SIGTERM within " + std::to_string(kWait.count()) + " s:\n" + daemon.output();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    // Before main() has blocked the signal, its default action ends the process.
    if (early && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return "";
    return "ended with status " + std::to_string(status) + ":\n" + daemon.output();
}

TEST(ZylordStopSignalTest, SigtermAtAnyPointOfTheStartOrTheRunEndsTheDaemon) {
    ZYLOR_IN_NET_NAMESPACE();
    const Point points[] = {
        {"at once", Before::kNothing, nullptr},
        {"starting up", Before::kText, "Starting Up"},
        {"reading the device", Before::kText, "Device model"},
        {"loading the configuration", Before::kText, "starting from the defaults"},
        {"configuration loaded", Before::kText, "Configuration loaded"},
        {"started", Before::kText, "The device has started"},
        {"after a request", Before::kRequest, nullptr},
        {"beside a dump", Before::kDumpAsked, nullptr},
        {"twice, the second while stopping", Before::kStopping, nullptr},
    };
    const std::chrono::microseconds offsets[] = {std::chrono::microseconds(0), std::chrono::microseconds(300),
                                                 std::chrono::microseconds(3000)};
    for (const Point& p : points) {
        for (auto offset : offsets) {
            SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(offset.count()) + " us later");
            std::string failure = stopAt(p, offset);
            EXPECT_EQ(failure, "");
        }
    }
}

}  // namespace
