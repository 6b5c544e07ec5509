/*
 * Runs small shell scripts on a pseudo-terminal to check that output is drained without the test
 * reading, and that expect() moves a mark forward through it.
 */
#include "testsupport/PtyProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "testsupport/Deadline.h"

namespace {

// Whether the child has ended within limit, without reading anything.
bool endsWithin(PtyProcess& p, std::chrono::milliseconds limit, int& status) {
    // The call that reaps the child fills status; a later tryReap() would leave it untouched.
    return waitUntil([&] { return p.tryReap(status); }, limit);
}

TEST(PtyProcessTest, AChildThatWritesMuchNeverWaitsForTheTestToRead) {
    // Far more than a terminal buffers.
    PtyProcess p({"/bin/sh", "-c", "head -c 2000000 /dev/zero | tr '\\0' x; echo; echo END"}, {});
    ASSERT_TRUE(p.started());
    int status = 0;
    ASSERT_TRUE(endsWithin(p, std::chrono::seconds(30), status)) << "the child blocked on its output";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(p.expect("END"));
    EXPECT_TRUE(p.readToEnd());
    EXPECT_GE(p.output().size(), 2000000u);
    // The x's take indexes 0 to 1999999, so the line end from the first echo is the first other
    // character.
    EXPECT_EQ(p.output().find_first_not_of('x'), 2000000u);
}

TEST(PtyProcessTest, ExpectMovesPastEachMatchAndTypedLinesReachTheChild) {
    PtyProcess p({"/bin/sh", "-c", "stty -echo; echo ready; read line; echo \"got $line\"; echo got again"}, {});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.expect("ready"));
    // The terminal turns the carriage return into the newline that read waits for, as with the
    // Enter key.
    ASSERT_TRUE(p.type("hello\r"));
    EXPECT_TRUE(p.expect("got "));
    EXPECT_EQ(p.unread().substr(0, 5), "hello");
    // The mark stands after "got ", so this finds the one in "got again".
    EXPECT_TRUE(p.expect("got"));
    EXPECT_FALSE(p.expect("got", std::chrono::milliseconds(2000)));  // no third one: the child has ended
    EXPECT_TRUE(p.readToEnd());
    EXPECT_TRUE(WIFEXITED(p.reap()));
}

}  // namespace
