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
