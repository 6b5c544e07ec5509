#pragma once

// A shell command line run to its end, as a user types it: its wait status
// (as pclose gives it) and what it printed on both outputs.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace shellcommand {

struct Result {
    int status = -1;  // the wait status; -1 when the shell could not start
    std::string output;
    // The exit status, -1 when it did not exit by itself.
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline Result run(const std::string& command) {
    Result r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    r.status = pclose(p);
    return r;
}

}  // namespace shellcommand
