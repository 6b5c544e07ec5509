#pragma once
// What a scripts/run.sh on a run folder has running, read from /proc and the
// folder: the processes that hold its lock, their states, and the ends of
// its logs, for the tests that drive run.sh and for what they print when a
// wait on it runs out.
#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testportal/tests/PortalProgram.h"
#include "testsupport/PtyProcess.h"

namespace runfolder {

// The state letter /proc gives the process (R, S, T, Z...), 0 when none.
inline char stateOf(pid_t pid) {
    const std::string stat = portalprogram::slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The processes that hold the run folder's lock open (what a run.sh on it
// started), each with its name.
inline std::map<pid_t, std::string> lockHolders(const std::string& runDir) {
    std::map<pid_t, std::string> out;
    const std::string lock = runDir + "/run.lock";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return out;
    while (dirent* e = readdir(proc.get())) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != 0 || pid <= 0) continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fds.c_str()), closedir);
        if (!dir) continue;
        while (dirent* f = readdir(dir.get())) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)) != lock) continue;
            std::string name = portalprogram::slurp(std::string("/proc/") + e->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            out[static_cast<pid_t>(pid)] = name;
            break;
        }
    }
    return out;
}

inline pid_t holderNamed(const std::map<pid_t, std::string>& holders, const std::string& name) {
    for (const auto& h : holders)
        if (h.second == name) return h.first;
    return 0;
}

// Waits for run.sh's first run to end with its commands printed ("== end of
// commands"); false at once when run.sh says its main job fell short (the
// daemon runs on, so nothing else would end the wait), or when it ends.
inline bool awaitFirstRun(PtyProcess& run, std::chrono::milliseconds limit) {
    return run.expectOneOf({"== end of commands", "run.sh: the main job did not complete"}, limit) == 0;
}

// The last lines of a file, each prefixed, or nothing when it is missing.
inline std::string tail(const std::string& path, size_t lines, const std::string& prefix) {
    const std::string text = portalprogram::slurp(path);
    if (text.empty()) return "";
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += prefix + all[i] + "\n";
    return out;
}

// Where a run stands: the ends of the daemon's log (when it goes to a
// file) and of the portal's output and transcript, then each process of
// the run with its state and the kernel function it waits in. Printed last
// when a wait on run.sh runs out, so that the end of a test's output says
// what was running.
inline std::string describe(const std::string& runDir) {
    std::string out = "== where the run in " + runDir + " stands\n";
    out += tail(runDir + "/logs/zylord.log", 6, "daemon log: ");
    out += tail(runDir + "/portal/output.log", 3, "portal output: ");
    out += tail(runDir + "/portal/transcript.log", 4, "portal transcript: ");
    for (const auto& h : lockHolders(runDir)) {
        std::string wchan = portalprogram::slurp("/proc/" + std::to_string(h.first) + "/wchan");
        const char state = stateOf(h.first);
        out += "process " + std::to_string(h.first) + " (" + h.second + ") state " +
               (state ? std::string(1, state) : std::string("gone")) + " in " +
               (wchan.empty() ? std::string("-") : wchan) + "\n";
    }
    return out;
}

}  // namespace runfolder
