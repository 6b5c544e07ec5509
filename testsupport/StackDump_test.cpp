#include "testsupport/StackDump.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A process that waits for ever in a child of its own: both show, each
// with where it waits.
TEST(StackDumpTest, ShowsAProcessAndTheOneItStarted) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // A group of their own, ended together below.
        setpgid(0, 0);
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            for (;;) pause();
        }
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    testing::internal::CaptureStdout();
    printStacks(parent);
    std::string dump = testing::internal::GetCapturedStdout();
    kill(-parent, SIGKILL);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);

    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        EXPECT_EQ(dump, "(no gdb on this machine: no stacks)\n");
        return;
    }
    EXPECT_NE(dump.find("== stacks of " + std::to_string(parent) + " ("), std::string::npos) << dump;
    // Two processes, each with at least its pause.
    size_t first = dump.find("== stacks of ");
    EXPECT_NE(dump.find("== stacks of ", first + 1), std::string::npos) << dump;
    EXPECT_NE(dump.find("#0"), std::string::npos) << dump;
}

}  // namespace
