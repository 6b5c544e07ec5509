#include "testsupport/StackDump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A shell waiting for a sleep it started: both show, each with where it
// waits. Plain programs, not forks of this test: a fork of a sanitized
// process would run its own leak check, and gdb need not stop it.
TEST(StackDumpTest, ShowsAProcessAndTheOneItStarted) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, ended together below.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sh[] = "/bin/sh", c[] = "-c", line[] = "sleep 600 & echo started; wait";
    char* argv[] = {sh, c, line, nullptr};
    pid_t shell = -1;
    int spawned = posix_spawn(&shell, sh, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    // The sleep runs once the shell has said so.
    std::string said;
    pollfd p = {out[0], POLLIN, 0};
    char buf[64];
    while (said.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);

    std::string dump;
    if (said == "started\n") {
        testing::internal::CaptureStdout();
        printStacks(shell);
        dump = testing::internal::GetCapturedStdout();
    }
    kill(-shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    ASSERT_EQ(said, "started\n");

    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        EXPECT_EQ(dump, "(no gdb on this machine: no stacks)\n");
        return;
    }
    EXPECT_NE(dump.find("== stacks of " + std::to_string(shell) + " (sh)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("(sleep)"), std::string::npos) << dump;
    // Each with at least its wait.
    size_t first = dump.find("#0");
    EXPECT_NE(first, std::string::npos) << dump;
    EXPECT_NE(dump.find("#0", first + 1), std::string::npos) << dump;
}

}  // namespace

namespace {

// gdb's own order (the newest thread first); the summary names the main
// thread first, and of each thread the frames in this project's files.
TEST(StackDumpTest, SummaryPutsTheMainThreadFirstWithItsOwnFrames) {
    const std::string gdb =
        "Thread 3 (Thread 0x7f486f1fa6c0 (LWP 22814) \"zylord\"):\n"
        "#0  __futex_abstimed_wait_common64 (private=0, futex_word=0x7b1c0005bb38) at ./nptl/futex-internal.c:57\n"
        "#5  0x00005628ea1f4900 in __tsan::call_pthread_cancel_with_cleanup(int (*)(void*), void*) ()\n"
        "#7  0x00005628ea49a0bf in ThreadSyncPoint::unlockWaitLock (this=0x7b18) at "
        "/work/main/libagent/ThreadSyncPosix.cpp:285\n"
        "#8  0x00005628ea4bdc25 in MsgQueue::read (this=0x7b18, out=@0x7f48: 0x0) at /work/main/libagent/MsgQueue.cpp:57\n"
        "Thread 2 (Thread 0x7f48719ff6c0 (LWP 22808) \"zylord\"):\n"
        "#0  0x00005628ea15375e in __sanitizer::internal_usleep(unsigned long long) ()\n"
        "Thread 1 (Thread 0x7f487513a540 (LWP 22804) \"zylord\"):\n"
        "#0  0x00007f487471d10c in __GI___select (nfds=20) at ../sysdeps/unix/sysv/linux/select.c:69\n"
        "#1  0x00005628ea4a35de in ServiceDispatcher::EventPoller::mainLoop (this=0x7b04) at "
        "/work/main/libagent/ServiceHandler.cpp:481\n"
        "#2  std::function<void ()>::operator()() const (this=0x7fff) at "
        "/usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/std_function.h:591\n"
        "#3  guardedRun(std::function<void ()> const&) (body=...) at ../nas/GuardedRun.cpp:10\n";
    EXPECT_EQ(stackSummary(gdb),
              "Thread 1 (Thread 0x7f487513a540 (LWP 22804) \"zylord\"): "
              "ServiceDispatcher::EventPoller::mainLoop (ServiceHandler.cpp:481) < "
              "guardedRun(std::function<void ()> const&) (GuardedRun.cpp:10)\n"
              "Thread 3 (Thread 0x7f486f1fa6c0 (LWP 22814) \"zylord\"): ThreadSyncPoint::unlockWaitLock "
              "(ThreadSyncPosix.cpp:285) < MsgQueue::read (MsgQueue.cpp:57)\n"
              "Thread 2 (Thread 0x7f48719ff6c0 (LWP 22808) \"zylord\"): (no frame of its own)\n");
}

}  // namespace
