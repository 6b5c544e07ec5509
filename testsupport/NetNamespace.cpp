/*
 * Runs the current test a second time, in a forked copy of this test binary with a network
 * namespace of its own, and turns how that copy ended into an Outcome. An environment variable
 * naming the test tells the two apart: the process that finds its own test there goes on with the
 * body. The parent relays the child's output until end of file or the deadline, reaps it, then
 * judges by exit status and gtest's printed markers. Strings and arrays are built before the fork,
 * since the child makes only system calls until its exec.
 */
#include "testsupport/NetNamespace.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testsupport/Deadline.h"
#include "testsupport/StackDump.h"

extern char** environ;

namespace netns {

namespace {

const char kEnv[] = "ZYLOR_NETNS_TEST";
// Exit status for a refused namespace or loopback. It counts only with empty output, since a test
// may exit with 77 itself.
const int kNoNamespace = 77;

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// After fork, before exec: system calls only.
void writeFile(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

bool unshareNet(const char* uidMap, const char* gidMap) {
    if (unshare(CLONE_NEWNET) == 0) return true;
    // Not privileged: a user namespace of our own, in which we are root,
    // brings the right to a network namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The kernel takes an unprivileged gid_map only once setgroups is denied, so this write comes
    // before it.
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", uidMap);
    writeFile("/proc/self/gid_map", gidMap);
    return true;
}

// The message of a skip, as gtest prints it: "<file>:<line>: Skipped", the
// message, then the marker line.
std::string skipMessage(const std::string& output) {
    size_t mark = output.find("[  SKIPPED ]");
    // Searches backwards from the marker, so the nearest "Skipped" line counts: "a.cpp:5:
    // Skipped\nno disk\n\n[  SKIPPED ]" gives "no disk". The 8 is the length of "Skipped\n".
    size_t skipped = output.rfind("Skipped\n", mark);
    if (skipped == std::string::npos) return "skipped in its network namespace";
    std::string msg = output.substr(skipped + 8, mark - (skipped + 8));
    while (!msg.empty() && isspace(static_cast<unsigned char>(msg.back()))) msg.pop_back();
    return msg;
}

}  // namespace

bool inside() {
    const char* v = getenv(kEnv);
    return v && *v;
}

namespace {
// System calls only, so that a child may call it between fork and exec.
bool raiseLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, "lo", 3);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    // close() may change errno, which loopbackUp() puts in its message.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}
}  // namespace

bool loopbackUp(std::string& why) {
    if (raiseLoopback()) return true;
    why = std::string("loopback: ") + strerror(errno);
    return false;
}

Outcome enterForCurrentTest(std::string& why, int timeoutSeconds) {
    std::string test = currentTestName();
    const char* marked = getenv(kEnv);
    if (marked && test == marked) {
        // A failure here makes the child skip its test, so the parent returns kSkipped, not
        // kUnavailable.
        if (!loopbackUp(why)) return kUnavailable;
        // The parent kills a test that overruns: what it printed so far
        // must already be in the pipe.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return kInside;
    }

    // Everything the child needs is made before the fork.
    std::string self = "/proc/self/exe";
    char resolved[4096];
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    // readlink() adds no terminator; the byte held back above leaves room for one. When it fails,
    // the link itself is run.
    if (n > 0) {
        resolved[n] = '\0';
        self = resolved;
    }
    std::vector<std::string> args = {self, "--gtest_filter=" + test, "--gtest_color=no"};
    std::vector<std::string> vars;
    // An inherited value is dropped, so the child sees a single entry; the check for '=' keeps
    // variables whose names merely begin alike.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, kEnv, sizeof(kEnv) - 1) != 0 || (*e)[sizeof(kEnv) - 1] != '=')
            vars.push_back(*e);
    vars.push_back(std::string(kEnv) + "=" + test);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& v : vars) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    // For uid 1000 this is "0 1000 1": root inside is that one user outside. It is built before
    // unshare, after which getuid() gives the overflow id until a map is written.
    std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
    std::string gidMap = "0 " + std::to_string(getgid()) + " 1";

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return kUnavailable;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        why = "fork failed";
        return kUnavailable;
    }
    if (pid == 0) {
        // Up before the test's fixture is made, which may bind loopback.
        if (!unshareNet(uidMap.c_str(), gidMap.c_str()) || !raiseLoopback()) _exit(kNoNamespace);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With this end still open here, the read below would never reach end of file.
    close(out[1]);

    std::string output;
    Deadline deadline{std::chrono::seconds(timeoutSeconds)};
    bool overran = false;
    char buf[4096];
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        int ready = poll(&p, 1, deadline.leftMs());
        if (ready == 0) {
            overran = true;
            // Said before the stacks, which take a while on a busy machine.
            printf("\nthe test in its network namespace ran over %d s; where it waits:\n", timeoutSeconds);
            fflush(stdout);
            printStacks(pid);
            kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ssize_t got = read(out[0], buf, sizeof(buf));
        // End of file comes once every holder of the write end is gone, processes started by the
        // test included.
        if (got <= 0) break;
        output.append(buf, static_cast<size_t>(got));
        fwrite(buf, 1, static_cast<size_t>(got), stdout);
    }
    fflush(stdout);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace && output.empty()) {
        why = "unshare of the network namespace was refused";
        return kUnavailable;
    }
    // Comes before the status check, where a killed child would read as an ordinary failure.
    if (overran) {
        ADD_FAILURE() << "the test in its network namespace ran over " << timeoutSeconds << " s";
        return kDone;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the test failed in its network namespace (status " << status << ")";
        return kDone;
    }
    // gtest exits with 0 for a skip as for a pass, so only the printed marker tells them apart.
    if (output.find("[  SKIPPED ]") != std::string::npos) {
        why = skipMessage(output);
        return kSkipped;
    }
    if (output.find("[       OK ]") == std::string::npos) {
        ADD_FAILURE() << "the test did not run in its network namespace";
        return kDone;
    }
    return kDone;
}

}  // namespace netns
