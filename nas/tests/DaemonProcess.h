#pragma once

// The built daemon as a child process, its output on a pseudo-terminal so
// that the debug log arrives line by line as it would on a console; and the
// directories of its environment. For the daemon's tests.

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "db/tests/Unprivileged.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/StackDump.h"
#include "testsupport/TempDir.h"

namespace daemontest {

// Directories in the roles of the daemon's environment, removed with what
// they hold. The schema comes from the source tree's data/etc, as the run
// script arranges.
class DaemonDirs {
public:
    DaemonDirs() : mRoot(mDir.path()) {
        for (const char* sub : {"etc", "db", "pid", "bin", "storage"}) mDir.makeDir(sub);
        etcDir = buildpaths::source("/data/etc");
    }

    // Makes the daemon read text as its schema file.
    void useSchema(const std::string& text) {
        etcDir = mRoot + "/etc";
        if (!text.empty()) mDir.write("etc/schema.xml", text);
    }

    // A stop ends a run's wait on a stalled portal after a fifth of a
    // second, where the daemon gives a reply three seconds to come.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"ZYLOR_ETCDIR", etcDir},          {"ZYLOR_DBDIR", dbDir()},
                {"ZYLOR_PIDDIR", pidDir()},        {"ZYLOR_BINDIR", mRoot + "/bin"},
                {"ZYLOR_STORAGEDIR", mRoot + "/storage"}, {"ZYLOR_STOP_GRACE_MS", "200"}};
    }
    std::string root() const { return mRoot; }
    std::string dbDir() const { return mRoot + "/db"; }
    std::string pidDir() const { return mRoot + "/pid"; }

    std::string etcDir;

private:
    TempDir mDir{"zylord"};
    const std::string mRoot;
};

class Daemon : public PtyProcess {
public:
    // Unprivileged: as the user "nobody" when the test runs as root.
    explicit Daemon(const std::vector<std::pair<std::string, std::string>>& env, bool unprivileged = false)
        : PtyProcess({buildpaths::zylord()}, env, unprivileged ? &dbtest::dropPrivileges : nullptr) {}
    // With command-line arguments (the watchdog's process id).
    Daemon(const std::vector<std::pair<std::string, std::string>>& env, const std::vector<std::string>& args)
        : PtyProcess(withArgs(args), env, nullptr) {}

    static std::vector<std::string> withArgs(const std::vector<std::string>& args) {
        std::vector<std::string> argv{buildpaths::zylord()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Reads the output until it holds text (or, with null, until the child
    // closed it), for at most the given time.
    bool readUntil(const char* text, std::chrono::milliseconds limit) {
        if (!text) return readToEnd(limit);
        return output().find(text) != std::string::npos || expect(text, limit);
    }

    // SIGTERM, then the exit status. A daemon still running after limit is
    // asked for its state (SIGUSR1) and killed, so a stop that hangs ends
    // the test with the daemon's output instead of holding it; hung tells.
    int terminate(std::chrono::milliseconds limit, bool& hung) {
        hung = false;
        kill(pid(), SIGTERM);
        int status = 0;
        if (readUntil(nullptr, limit)) return reap();
        // Ended, with a child of its own still holding the terminal.
        if (tryReap(status)) return status;
        hung = true;
        // Where it waits, before the signal and the kill change that.
        printStacks(pid());
        kill(pid(), SIGUSR1);
        readUntil(nullptr, std::chrono::seconds(2));
        kill(pid(), SIGKILL);
        return reap();
    }
};

}  // namespace daemontest
