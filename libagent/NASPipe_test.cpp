/*
 * Tests the FIFO reader, the first-word dispatch and the sender against real FIFOs in a temporary
 * directory. Most tests write raw bytes through a descriptor of their own and call handleEvents()
 * by hand once poll() reports input, which fixes what each read sees; others let a
 * ServiceDispatcher make the calls. The recording classes keep what arrives so that order,
 * splitting and loss can be compared. The reading side has to exist before a writer is opened.
 */
#include "libagent/NASPipe.h"

#include "libagent/tests/LogCapture.h"
#include "libagent/tests/LoopTicker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A FIFO in a temporary directory of its own.
class TempFifo {
public:
    TempFifo() {
        // A writable array and not a literal pointer, since mkdtemp() replaces the X's in place.
        char tmpl[] = "/tmp/naspipe_XXXXXX";
        mDir = mkdtemp(tmpl);
        mPath = mDir + "/naspipe";
        mkfifo(mPath.c_str(), 0600);
    }
    ~TempFifo() {
        unlink(mPath.c_str());
        rmdir(mDir.c_str());
    }
    const char* path() const { return mPath.c_str(); }

private:
    std::string mDir;
    std::string mPath;
};

class Recorder : public PipeMsgHandler {
public:
    // The "<null>" text keeps a message without a blank apart from one whose rest is empty, as
    // "other" and "other \n" are in the table below.
    void MsgHandler(const char* rest) override { got.push_back(rest ? rest : "<null>"); }
    std::vector<std::string> got;
};

class RecordingPipe : public NASPipe {
public:
    RecordingPipe(const char* path, ServiceDispatcher* d) : NASPipe(path, d) {}
    void Handler(const char* message) override { got.push_back(message); }
    std::vector<std::string> got;
};

// Does not look at revents, so a hang-up counts as well as data; the reopening tests rely on that
// to notice end of file.
bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

class NASPipeTest : public ::testing::Test {
protected:
    // A writer that stays open across the writes of a test.
    int openWriter() { return open(fifo.path(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }
    void put(int fd, const std::string& bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    TempFifo fifo;
    // Outlives the pipe objects, which are locals of the test bodies and unregister from it in
    // their destructors.
    ServiceDispatcher loop;
};

TEST_F(NASPipeTest, MessagesGoToTheHandlerOfTheirFirstWord) {
    MessagePipe pipe(fifo.path(), &loop);
    Recorder status, stat, other;
    pipe.registerHandler("status", &status);
    pipe.registerHandler("stat", &stat);
    pipe.registerHandler("other", &other);
    int w = openWriter();
    ASSERT_GE(w, 0);
    struct Row {
        const char* line;
        Recorder* to;
        const char* rest;
    } rows[] = {
        {"other some more text\n", &other, "some more text"},
        {"other\n", &other, "<null>"},
        {"other \n", &other, ""},
        {"stat x\n", &status, "x"},  // the earlier, longer name wins
        {"status y\n", &status, "y"},
    };
    for (const Row& r : rows) {
        put(w, r.line);
        ASSERT_TRUE(readable(pipe.getSocket()));
        pipe.handleEvents();
        ASSERT_FALSE(r.to->got.empty()) << r.line;
        EXPECT_EQ(r.to->got.back(), r.rest) << r.line;
    }
    // "stat x" went to status: only the four letters of "stat" are compared, and "status",
    // registered earlier, begins with them.
    EXPECT_TRUE(stat.got.empty());

    // Unmatched messages are dropped; an unregistered handler gets nothing.
    pipe.unregisterHandler(&other);
    put(w, "other z\nnobody here\n");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    // Still the three from the table, so "other z" did not reach it after the removal.
    EXPECT_EQ(other.got.size(), 3u);
    close(w);
}

class ThrowingRecorder : public PipeMsgHandler {
public:
    void MsgHandler(const char* rest) override {
        got.push_back(rest ? rest : "<null>");
        throw std::runtime_error("bad message");
    }
    std::vector<std::string> got;
};

// A handler that throws is logged; the messages read with its message are
// still delivered, each once.
TEST_F(NASPipeTest, AThrowingHandlerStrandsNoMessage) {
    LogCapture log;
    MessagePipe pipe(fifo.path(), &loop);
    ThrowingRecorder bad;
    Recorder good;
    pipe.registerHandler("bad", &bad);
    pipe.registerHandler("good", &good);
    int w = openWriter();
    ASSERT_GE(w, 0);
    // Four lines in a single write, so that one handleEvents() call has them all in its buffer
    // when the first handler throws.
    put(w, "bad 1\ngood 2\nbad 3\ngood 4\n");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    EXPECT_EQ(bad.got, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(good.got, (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(log.count("Handler exception bad message"), 2);
    put(w, "good 5\n");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    EXPECT_EQ(good.got.back(), "5");
    EXPECT_EQ(good.got.size(), 3u);
    close(w);
}

TEST_F(NASPipeTest, SplitAndBatchedMessagesArriveInOrder) {
    RecordingPipe pipe(fifo.path(), &loop);
    int w = openWriter();
    // The write stops in the middle of a word: "thr" must survive in the buffer until "ee\n"
    // completes it.
    put(w, "one\ntwo\nthr");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    EXPECT_EQ(pipe.got, (std::vector<std::string>{"one", "two"}));
    put(w, "ee\n");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    EXPECT_EQ(pipe.got, (std::vector<std::string>{"one", "two", "three"}));
    close(w);
}

TEST_F(NASPipeTest, OverlongMessagesAreDropped) {
    RecordingPipe pipe(fifo.path(), &loop);
    int w = openWriter();
    put(w, std::string(5000, 'a'));
    // The first read takes 4095 bytes, finds no newline and drops them; the second takes the
    // remaining 905, which stay buffered until the newline arrives.
    for (int i = 0; i < 2 && readable(pipe.getSocket()); ++i) pipe.handleEvents();
    put(w, "\nshort\n");
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    // The tail of the long one arrives as a message of its own, then short.
    ASSERT_FALSE(pipe.got.empty());
    EXPECT_EQ(pipe.got.back(), "short");
    // A line and its newline have to fit in 4095 bytes, so a delivered message has at most 4094.
    for (const std::string& m : pipe.got) EXPECT_LT(m.size(), 4095u);
    close(w);
}

TEST_F(NASPipeTest, ReopensAfterTheLastWriterLeaves) {
    RecordingPipe pipe(fifo.path(), &loop);
    int w = openWriter();
    put(w, "first\n");
    close(w);
    // The six bytes outlive their writer: the first read returns them, and only the next one
    // returns 0.
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    ASSERT_TRUE(readable(pipe.getSocket()));  // end of file
    pipe.handleEvents();
    EXPECT_EQ(pipe.got, std::vector<std::string>{"first"});
    EXPECT_GE(pipe.getSocket(), 0);

    // The fresh descriptor does not report end of file until a writer comes.
    pollfd p = {pipe.getSocket(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_TRUE(SendMsgToNASPipe("second", fifo.path()));
    ASSERT_TRUE(readable(pipe.getSocket()));
    pipe.handleEvents();
    EXPECT_EQ(pipe.got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(NASPipeTest, AFifoGoneAtReopenEndsTheReading) {
    RecordingPipe pipe(fifo.path(), &loop);
    const int oldFd = pipe.getSocket();
    int w = openWriter();
    put(w, "last\n");
    close(w);
    // Removes just the name. The open descriptor still delivers "last", but opening the path again
    // has to fail.
    unlink(fifo.path());
    LogCapture log;
    // Two turns suffice, one for the data and one for end of file; the loop also stops as soon as
    // the socket changes, before oldFd is polled after being closed.
    for (int i = 0; i < 2 && pipe.getSocket() == oldFd && readable(oldFd); ++i)
        pipe.handleEvents();
    EXPECT_EQ(pipe.got, std::vector<std::string>{"last"});
    EXPECT_LT(pipe.getSocket(), 0);
    EXPECT_TRUE(log.contains(std::string("Failed to open NAS pipe: ") + fifo.path()));
    EXPECT_EQ(fcntl(oldFd, F_GETFD), -1);  // the old descriptor is closed, not leaked

    // The loop skips the handler without its descriptor and keeps running.
    static int turns;
    static ServiceDispatcher* sLoop;
    turns = 0;
    sLoop = &loop;
    LoopTicker ticker(&loop);
    loop.setAuxLoopFunction([] {
        if (++turns > 3) sLoop->Shutdown();
    });
    loop.Run();
    loop.setAuxLoopFunction(nullptr);
    EXPECT_EQ(pipe.got.size(), 1u);
}

TEST_F(NASPipeTest, MessagesReachHandlersThroughTheLoop) {
    MessagePipe pipe(fifo.path(), &loop);
    struct Stopper : PipeMsgHandler {
        ServiceDispatcher* loop;
        std::vector<std::string> got;
        void MsgHandler(const char* rest) override {
            got.push_back(rest ? rest : "<null>");
            // The third message ends the run, so the loop normally stops here and not through the
            // turn limit.
            if (got.size() == 3) loop->Shutdown();
        }
    } h;
    h.loop = &loop;
    pipe.registerHandler("msg", &h);
    // Each call opens, writes and closes before the loop runs; the bytes wait in the FIFO because
    // the pipe object holds its read end open.
    ASSERT_TRUE(SendMsgToNASPipe("msg a", fifo.path()));
    ASSERT_TRUE(SendMsgToNASPipe("msg b", fifo.path()));
    ASSERT_TRUE(SendMsgToNASPipe("msg", fifo.path()));
    static int turns;
    static ServiceDispatcher* sLoop;
    turns = 0;
    sLoop = &loop;
    loop.setAuxLoopFunction([] {
        // Ends the run on turn 21 if messages are lost, so that the comparison fails instead of
        // the test hanging.
        if (++turns > 20) sLoop->Shutdown();
    });
    loop.Run();
    loop.setAuxLoopFunction(nullptr);
    EXPECT_EQ(h.got, (std::vector<std::string>{"a", "b", "<null>"}));
}

TEST_F(NASPipeTest, SendWritesOneLineAndNeverWaitsForAReader) {
    EXPECT_FALSE(SendMsgToNASPipe("nobody reads", fifo.path()));  // at once, no hang
    EXPECT_FALSE(SendMsgToNASPipe("x", "/nonexistent/naspipe"));

    // A plain descriptor in place of a NASPipe shows the exact bytes sent, newline included.
    int r = open(fifo.path(), O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(SendMsgToNASPipe("hello world", fifo.path()));
    char buf[64];
    ssize_t n = read(r, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello world\n");
    close(r);
}

TEST_F(NASPipeTest, MissingFifoLeavesTheReaderIdle) {
    LogCapture log;
    EXPECT_LT(open_pipe("/nonexistent/naspipe"), 0);
    EXPECT_TRUE(log.contains("Failed to open NAS pipe: /nonexistent/naspipe"));
    // The object must be constructible and destructible without a FIFO, with a negative socket in
    // between.
    RecordingPipe pipe("/nonexistent/naspipe", &loop);
    EXPECT_LT(pipe.getSocket(), 0);

    int fd = open_pipe(fifo.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(close_pipe(fd), 0);
}

}  // namespace
