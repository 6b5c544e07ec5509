// Whole backups of more small files than commits may be in flight at once,
// against the test portal: the order in which files end, a refusal in the
// middle of the pipeline and a link lost with commits or starts in flight.
// What the cache marks as sent is always in the cloud.

#include <map>
#include <string>
#include <vector>

#include "cloud/tests/CloudRunFixture.h"
#include "common/Clock.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::endingOf;
using cloudtest::RunEnding;
using cloudtest::RunProgress;
using cloudtest::RunResult;

const int kFiles = 20;
// Starts sent ahead of the file being sent, that one included.
const int kStartsAhead = 16;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class PipelineRunTest : public CloudRunFixture {
protected:
    void SetUp() override {
        for (int i = 0; i < kFiles; ++i) {
            std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
            root.write("storage/docs/" + name, "content of " + name);
        }
        startDevice();
        pinTimes();
    }
    // Files by the cache's mark: true when marked sent.
    std::map<std::string, bool> marks() {
        std::map<std::string, bool> out;
        for (const std::string& line :
             lines(cacheQuery("docs", "SELECT filename, localmd5 = cloudmd5 FROM files WHERE path = 'docs';"))) {
            size_t bar = line.find('|');
            if (bar != std::string::npos) out[line.substr(0, bar)] = line.substr(bar + 1) == "1";
        }
        return out;
    }
    // Nothing is marked sent that the cloud lacks; the number marked.
    int expectMarkedAreInCloud() {
        int marked = 0;
        std::map<std::string, bool> m = marks();
        EXPECT_EQ(m.size(), static_cast<size_t>(kFiles));
        for (const auto& row : m) {
            if (!row.second) continue;
            ++marked;
            EXPECT_TRUE(inCloud("docs/" + row.first)) << row.first << " marked but not in the cloud";
        }
        return marked;
    }
    // The files' ends, in order, and how often each file ended.
    static std::vector<std::string> endedNames(const RunProgress& prog, std::map<std::string, int>* times) {
        std::vector<std::string> out;
        for (const RunProgress::Ended& e : prog.ended) {
            out.push_back(e.name);
            if (times) ++(*times)[e.name];
        }
        return out;
    }
    // The files in the order they were sent: the cache's order of rows.
    std::vector<std::string> sentOrder() {
        return lines(cacheQuery("docs", "SELECT filename FROM files WHERE path = 'docs' ORDER BY rowid;"));
    }
    long waited() { return static_cast<long>(clock.monotonic().tv_sec) - 1000; }
    void expectLostLinkRecovers(const char* rule, int minStarts);
    void expectLostLinkEndsTheRun(const char* rule);
    ManualClock clock{1700000000, 1000};
};

TEST_F(PipelineRunTest, FilesEndOnceInTheOrderSentWhileCommitsWaitAtThePortal) {
    // Slow commits here and there: the replies behind them wait their turn.
    setFaults(script({"70:3:delay=30", "70:4:delay=10", "70:12:delay=30"}));
    RunProgress prog;
    RunResult r = backup(prog);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    std::map<std::string, int> times;
    EXPECT_EQ(endedNames(prog, &times), sentOrder());
    EXPECT_EQ(times.size(), static_cast<size_t>(kFiles));
    for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first;
    EXPECT_EQ(prog.endedWith(0), kFiles);
    EXPECT_EQ(expectMarkedAreInCloud(), kFiles);

    // Everything is marked: the next run sends nothing.
    clearSeen();
    RunProgress again;
    ASSERT_EQ(backup(again).status, 0);
    EXPECT_EQ(count(50), 0);
    EXPECT_EQ(again.ended.size(), 0u);
}

// Once the first file had to wait for a reply, more files go ahead, so more
// starts go out before the fourth commit than the first window lets (its
// files and one more per commit): with a portal far away, and with one so
// near that no wait is long. The files behind the first ask for their
// missing chunks once their starts are answered, before their turns.
TEST_F(PipelineRunTest, AWaitForAReplyPutsMoreFilesAheadPerRoundTrip) {
    const int kMore = 80;
    for (int i = 0; i < kMore; ++i) root.write("storage/docs/g" + std::to_string(i), "more of " + std::to_string(i));
    // 200: far beyond what a busy machine takes between a request and its wait.
    for (int delayMs : {200, 0}) {
        SCOPED_TRACE(delayMs);
        portal.setReplyDelay(delayMs);
        startOnFreshFolder("far" + std::to_string(delayMs));
        RunProgress prog;
        RunResult r = backup(prog);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(prog.endedWith(0), kFiles + kMore);
        int starts = 0, queries = 0, commits = 0;
        {
            std::lock_guard<std::mutex> lock(seenLock);
            for (int tag : tags) {
                if (tag == 70 && ++commits == 4) break;
                if (tag == 50) ++starts;
                if (tag == 60) ++queries;
            }
        }
        EXPECT_GT(starts, kStartsAhead + 3);
        EXPECT_GT(queries, 4);
    }
}

TEST_F(PipelineRunTest, RefusedCommitOrStartInTheMiddleFailsOnlyItsFile) {
    struct Case {
        const char* rule;
        int failed;  // files ended failed
        int starts;  // Start File Transactions sent: two shares' folders, the files, a retry
    };
    const Case cases[] = {
        {"70:6:error=1500", 1, 2 + kFiles},
        {"70:6:error=1001", 0, 2 + kFiles + 1},
        // Starts sent ahead of their files.
        {"50:9:error=1500", 1, 2 + kFiles},
        {"50:9:error=1001", 0, 2 + kFiles + 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        startOnFreshFolder("case" + std::to_string(++n));
        setFaults(script({c.rule}));
        RunProgress prog;
        RunResult r = backup(prog);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(count(50), c.starts);
        EXPECT_EQ(prog.endedWith(3), c.failed);
        EXPECT_EQ(prog.endedWith(0), kFiles - c.failed);
        EXPECT_EQ(expectMarkedAreInCloud(), kFiles - c.failed);
        // Files end once each; the failed one is left unmarked.
        std::map<std::string, int> times;
        endedNames(prog, &times);
        EXPECT_EQ(times.size(), static_cast<size_t>(kFiles));
        for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first;
        std::map<std::string, bool> marked = marks();
        for (const RunProgress::Ended& e : prog.ended) {
            if (e.status == 3) {
                EXPECT_FALSE(marked[e.name]) << e.name;
            }
        }

        // The next run sends exactly the files that failed.
        setFaults(nullptr);
        clearSeen();
        RunProgress next;
        ASSERT_EQ(backup(next).status, 0);
        EXPECT_EQ(count(50), c.failed);
        EXPECT_EQ(expectMarkedAreInCloud(), kFiles);
    }
}

// Small files under way together that hold one chunk put it once; when
// that put is refused, its file fails and a file behind it puts the chunk
// again (more than one may, whose Get Missing Chunks crossed the refusal).
TEST_F(PipelineRunTest, SmallFilesWithOneChunkPutItOnce) {
    for (int i = 0; i < kFiles; ++i) root.write("storage/docs/" + std::string(i < 10 ? "f0" : "f") + std::to_string(i), "one content");
    struct Case {
        const char* rule;
        int puts;  // at least; exactly without a fault
        int failed;
    };
    const Case cases[] = {{nullptr, 1, 0}, {"30:1:error=1500", 2, 1}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule ? c.rule : "no fault");
        startOnFreshFolder("same" + std::to_string(++n));
        setFaults(c.rule ? script({c.rule}) : nullptr);
        clearSeen();
        RunProgress prog;
        RunResult r = backup(prog);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, c.failed);
        if (c.rule) EXPECT_GE(count(30), c.puts);
        else EXPECT_EQ(count(30), c.puts);
        EXPECT_EQ(expectMarkedAreInCloud(), kFiles - c.failed);
    }
}

TEST_F(PipelineRunTest, PermanentRefusalReadsTheOtherRepliesAndEndsTheRun) {
    struct Case {
        const char* rule;
        int maxStarts;  // no file after the refused one was sent but the starts already ahead
    };
    const Case cases[] = {{"70:6:error=999", 2 + 5 + 8 + kStartsAhead},
                          {"50:9:error=999", 9 + kStartsAhead}};
    // A slow wait on a busy machine would widen what is in flight.
    windowGrows = false;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        startOnFreshFolder("case" + std::to_string(++n));
        setFaults(script({c.rule}));
        RunProgress prog;
        RunEnding e = endingOf([&] { backup(prog); });
        EXPECT_EQ(e.kind, RunEnding::PERMANENT);
        EXPECT_EQ(e.tag, 999);
        // The refused file failed; the files whose commits were in flight
        // with it ended by their own replies.
        EXPECT_EQ(prog.endedWith(3), 1);
        int marked = expectMarkedAreInCloud();
        EXPECT_EQ(prog.endedWith(0), marked);
        EXPECT_EQ(prog.ended.size(), static_cast<size_t>(marked + 1));
        EXPECT_LT(marked, kFiles - 1);
        EXPECT_LE(count(50), c.maxStarts);
    }
}

// The link goes with the request of rule; the requests behind it go with
// it and are sent again on the new link. minStarts: the starts that must
// have gone out.
void PipelineRunTest::expectLostLinkRecovers(const char* rule, int minStarts) {
    ScopedClock installed(&clock);
    setFaults(script({rule}));
    RunProgress prog;
    RunResult r = backup(prog, &linkStatus);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(waited(), 15);
    EXPECT_GE(count(50), minStarts);
    std::map<std::string, int> times;
    endedNames(prog, &times);
    EXPECT_EQ(times.size(), static_cast<size_t>(kFiles));
    for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first;
    EXPECT_EQ(prog.endedWith(0), kFiles);
    EXPECT_EQ(expectMarkedAreInCloud(), kFiles);
}

// The link goes with the request of rule and stays lost: the run ends, and
// nothing the cloud lacks is marked; a later run sends the rest.
void PipelineRunTest::expectLostLinkEndsTheRun(const char* rule) {
    ScopedClock installed(&clock);
    setFaults(script({rule}));
    RunProgress prog;
    RunEnding e = endingOf([&] { backup(prog, nullptr); });
    EXPECT_EQ(e.kind, RunEnding::LINK);
    EXPECT_EQ(e.what, "Failed to upload file");
    // Files in flight end failed, once each.
    std::map<std::string, int> times;
    endedNames(prog, &times);
    for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first;
    int marked = expectMarkedAreInCloud();
    EXPECT_LT(marked, kFiles);
    EXPECT_EQ(prog.endedWith(0), marked);
    EXPECT_GE(prog.endedWith(3), 1);
    ASSERT_FALSE(prog.ended.empty());
    EXPECT_EQ(prog.ended.back().msg, "Connection to ZYLOR Portal was lost");

    setFaults(nullptr);
    connect();
    RunProgress next;
    ASSERT_EQ(backup(next).status, 0);
    EXPECT_EQ(expectMarkedAreInCloud(), kFiles);
}

TEST_F(PipelineRunTest, LostLinkWithCommitsInFlightSendsThemAgain) {
    // The seventh commit never arrives.
    expectLostLinkRecovers("70:7:drop", 2 + kFiles);
}

TEST_F(PipelineRunTest, LostLinkWithStartsInFlightSendsThemAgain) {
    // The ninth start never arrives: at least it goes again.
    expectLostLinkRecovers("50:9:drop", 2 + kFiles + 1);
}

TEST_F(PipelineRunTest, LinkThatStaysLostLeavesUnmarkedWhatTheCloudLacks) {
    expectLostLinkEndsTheRun("70:7:drop");
}

TEST_F(PipelineRunTest, LinkThatStaysLostWithStartsInFlightLeavesUnmarkedWhatTheCloudLacks) {
    expectLostLinkEndsTheRun("50:9:drop");
}

}  // namespace
