#include "common/DlogBatching.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/Dlog.h"
#include "testsupport/Deadline.h"

namespace {

// A child whose standard output is a pipe the test reads; body runs there
// and the child ends with _exit, so that nothing but the code under test
// flushes its output. The child waits for the test's word (a byte on
// mGo) where body asks for it.
class Child {
public:
    explicit Child(std::function<void(int go)> body) {
        int out[2], go[2];
        if (pipe(out) != 0 || pipe(go) != 0) ADD_FAILURE() << "pipe failed";
        fflush(stdout);
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            close(go[1]);
            registerLoggerFunc(nullptr);
            gDLevel = 4;
            body(go[0]);
            _exit(0);
        }
        close(out[1]);
        close(go[0]);
        mOut = out[0];
        mGo = go[1];
    }
    ~Child() {
        close(mOut);
        if (mGo >= 0) close(mGo);
        waitpid(mPid, nullptr, 0);
    }
    // Reads until text holds want or the child ended (or a minute passed).
    std::string readUntil(const std::string& want) {
        Deadline deadline(std::chrono::minutes(1));
        char buf[4096];
        while (mText.find(want) == std::string::npos && !deadline.passed()) {
            pollfd p = {mOut, POLLIN, 0};
            if (poll(&p, 1, deadline.leftMs()) <= 0) continue;
            ssize_t n = read(mOut, buf, sizeof buf);
            if (n <= 0) break;
            mText.append(buf, static_cast<size_t>(n));
        }
        return mText;
    }
    // Lets the child go on past its wait.
    void go() {
        close(mGo);
        mGo = -1;
    }
    static void waitForWord(int go) {
        char c;
        while (read(go, &c, 1) > 0) {
        }
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    int mGo = -1;
    std::string mText;
};

// Written past stdio, so it shows what had reached the output before it.
void mark(const char* text) {
    ssize_t n = write(STDOUT_FILENO, text, strlen(text));
    (void)n;
}

// Nobody flushes: the lines of another thread still come out, within the
// window, while the child waits.
TEST(DlogBatchingTest, LinesOfAnyThreadComeOutWithoutAFlush) {
    Child child([](int go) {
        DlogBatching batching(20);
        std::thread writer([] {
            for (int i = 0; i < 3; ++i) DlogFunc(1, "line %d", i);
        });
        writer.join();
        Child::waitForWord(go);
    });
    std::string out = child.readUntil("line 2\n");
    EXPECT_EQ(out, "Error:\tline 0\nError:\tline 1\nError:\tline 2\n");
    child.go();
}

// What stdio does with the first line after a buffer change on a stream
// already in use (the test's own standard output) varies: it may go out at
// once. The line is taken out wherever it came.
std::string withoutOpening(std::string out) {
    const std::string opening = "Error:\topening\n";
    size_t at = out.find(opening);
    if (at != std::string::npos) out.erase(at, opening.size());
    return out;
}

// While the window is open the lines wait in the buffer (one write takes
// them later); the end of the batching writes every one, in order.
TEST(DlogBatchingTest, LinesWaitForTheWindowAndAllComeOutAtTheEnd) {
    Child child([](int) {
        {
            DlogBatching batching(60 * 60 * 1000);
            DlogFunc(1, "opening");
            for (int i = 0; i < 100; ++i) DlogFunc(1, "held %d", i);
            mark("MARK\n");
        }
        mark("END\n");
    });
    std::string out = child.readUntil("END\n");
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "Error:\theld " + std::to_string(i) + "\n";
    EXPECT_EQ(withoutOpening(out), "MARK\n" + lines + "END\n");
}

// The auto-flush setting still puts out each line at once.
TEST(DlogBatchingTest, AutoFlushStillWritesEachLineAtOnce) {
    Child child([](int) {
        DlogBatching batching(60 * 60 * 1000);
        setDebugLogsAutoFlush(1);
        DlogFunc(1, "at once");
        mark("MARK\n");
        setDebugLogsAutoFlush(0);
    });
    EXPECT_EQ(child.readUntil("MARK\n"), "Error:\tat once\nMARK\n");
}

}  // namespace
