#pragma once

// zylorctl, the project's client of the daemon's local API, run as a user
// runs it against a whole daemon (CliBackupDaemon), with its exit status and
// what it printed.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "nas/tests/CliBackupDaemon.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"

namespace zylorctl {

using wholecli::CliBackupDaemon;

// zylorctl with its arguments (shell words), run on a thread of its own
// with its two outputs together, while the test reads the daemon's
// terminal so that the daemon never waits on it.
class Ctl {
public:
    explicit Ctl(const std::string& args) : Ctl(buildpaths::source("/scripts/zylorctl") + " " + args, true) {}
    // A whole shell command line of its own.
    Ctl(const std::string& line, bool)
        : mLine(line),
          mThread([this, line] {
              FILE* p = popen((line + " 2>&1").c_str(), "r");
              if (p) {
                  char buf[4096];
                  // What comes as it comes: a test may wait for a line.
                  for (ssize_t n; (n = read(fileno(p), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
                      std::lock_guard<std::mutex> lock(mMutex);
                      if (n > 0) mOutput.append(buf, static_cast<size_t>(n));
                  }
                  mStatus = pclose(p);
              }
              mDone = true;
          }) {}
    ~Ctl() {
        if (!mThread.joinable()) return;
        // A test that gave up on it waits here, maybe until CTest ends it.
        if (!mDone) printf("waiting for the end of: %s\n%s\n", mLine.c_str(), output().c_str());
        fflush(stdout);
        mThread.join();
    }
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    // Waits for zylorctl's end, reading the daemon's terminal meanwhile;
    // false when it did not end within limit.
    bool finish(CliBackupDaemon& d, std::chrono::seconds limit = std::chrono::seconds(180)) {
        for (Deadline deadline(limit); !mDone && !deadline.passed();) drain(d);
        if (!mDone) return false;
        mThread.join();
        return true;
    }
    // Waits until zylorctl has printed text, reading the daemon's terminal
    // meanwhile; false when it did not within limit.
    bool awaitOutput(CliBackupDaemon& d, const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        for (Deadline deadline(limit);; drain(d)) {
            if (output().find(text) != std::string::npos) return true;
            if (deadline.passed()) return false;
        }
    }
    // Its exit code; -1 when it did not exit by itself.
    int exitCode() const { return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1; }
    std::string output() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutput;
    }

    // Reads the daemon's terminal for 20 ms. With no daemon, or one that
    // closed its terminal, the 20 ms pass all the same: a loop around this
    // never spins, taking a processor from the zylorctl it waits for.
    static void drain(CliBackupDaemon& d) {
        const auto pause = std::chrono::milliseconds(20);
        if (d.daemon && !d.daemon->readToEnd(std::chrono::milliseconds(0))) d.daemon->expect("\x01 none", pause);
        else std::this_thread::sleep_for(pause);
    }

private:
    const std::string mLine;
    std::mutex mMutex;
    std::string mOutput;
    int mStatus = -1;
    std::atomic<bool> mDone{false};
    std::thread mThread;  // last: it starts once the rest is made
};

// zylorctl to its end; its exit code and output.
struct CtlRun {
    int code;
    std::string output;
};
inline CtlRun finished(CliBackupDaemon& d, Ctl& c) {
    if (!c.finish(d)) return {-2, "(zylorctl did not end) " + c.output()};
    return {c.exitCode(), c.output()};
}
inline CtlRun ctl(CliBackupDaemon& d, const std::string& args) {
    Ctl c(args);
    return finished(d, c);
}
// A mount command as the user's shell on the appliance runs it: in the
// daemon's mount namespace, the one its storage is seen in.
inline CtlRun inDaemonsMounts(CliBackupDaemon& d, const std::string& command) {
    Ctl c("nsenter --target " + std::to_string(d.daemon->pid()) + " --mount " + command, true);
    return finished(d, c);
}

inline std::string cliPort(CliBackupDaemon& d) {
    std::smatch m;
    const std::string log = d.daemon->output();
    return std::regex_search(log, m, std::regex("CLI listening on 0.0.0.0 port ([0-9]+)")) ? m[1].str() : "0";
}

// Lines of text that begin with prefix.
inline int linesStarting(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}
// The line of zylorctl's snapshot list that names snapshot, "" when none does.
inline std::string snapshotLine(const std::string& listing, const std::string& snapshot) {
    const std::string start = "snapshot " + snapshot + " ";
    size_t at = listing.find(start);
    return at == std::string::npos ? "" : listing.substr(at, listing.find('\n', at) - at);
}
}  // namespace zylorctl
