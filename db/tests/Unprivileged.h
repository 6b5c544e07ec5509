#pragma once

// Root reads and writes whatever the modes say: a test of a refusal runs
// its part in a child process as the unprivileged user "nobody" then.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace dbtest {

const uid_t kNobody = 65534;

inline bool privileged() { return geteuid() == 0; }

// Hands the tree at path to the user the child will run as.
inline bool giveAway(const std::string& path) {
    if (!privileged()) return true;
    std::string cmd = "chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " '" + path + "'";
    return std::system(cmd.c_str()) == 0;
}

// Drops root in a child that has just been forked; false when it can't.
inline bool dropPrivileges() {
    return !privileged() || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// Runs body in a child process without privileges; what it returns, or a
// text that begins with "child:" when it could not run.
inline std::string runUnprivileged(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "child: no pipe";
    pid_t pid = fork();
    if (pid < 0) return "child: no fork";
    if (pid == 0) {
        close(out[0]);
        std::string text = dropPrivileges() ? body() : "child: still privileged";
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child: ended badly: " + text;
    return text;
}

}  // namespace dbtest
