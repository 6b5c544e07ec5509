// Events raised on several threads at once, as backup, restore and portal
// threads do, while the main thread reads and moves the store. Also run
// under ThreadSanitizer (label "tsan").

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "libmodules/tests/LoggerFixture.h"

using logtest::LoggerFixture;
using logtest::SeenEvent;
using logtest::sqliteShell;

namespace {

class LoggerThreads : public LoggerFixture {
protected:
    // Starts n threads that each raise count events "t<thread>-<i>" through
    // the catalogue and, when lines is set, write as many error lines.
    void start(int n, int count, bool lines) {
        for (int t = 0; t < n; ++t) {
            threads.emplace_back([this, t, count, lines] {
                for (int i = 0; i < count; ++i) {
                    std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
                    LogInfo(tag, "");
                    if (lines) DlogFunc(1, "line %s", tag.c_str());
                }
                ++finished;
            });
        }
    }
    void join() {
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
    bool running() const { return finished.load() < static_cast<int>(threads.size()); }

    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
};

TEST_F(LoggerThreads, EveryEventAndLineOfSeveralThreadsIsStoredOnce) {
    const int kThreads = 4;
    const int kEach = 250;
    start(kThreads, kEach, true);
    // The main thread reads meanwhile, as the event loop would.
    for (int round = 0; running() && round < 100000; ++round)
        logger->Query(LOG_TOPIC_ALL, 7, 0, 20, 1, true, "", "", 0);
    join();

    EXPECT_EQ(writer->withCode(30004).size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(writer->withCode(10001).size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> stored;
    DataSet logs = all().get("logs");
    for (DataSet::Iterator it = logs.begin(); it != logs.end(); ++it)
        stored.insert((*it).get("details").value());
    EXPECT_EQ(stored.size(), static_cast<size_t>(2 * kThreads * kEach));
    EXPECT_EQ(stored.count("t3-249"), 1u);
    EXPECT_EQ(stored.count("line t3-249"), 1u);
}

TEST_F(LoggerThreads, NoEventIsLostWhileTheStoreMovesBetweenVolumes) {
    logtest::TempDir tmp;
    auto* helper = new logtest::TestFSHelper;
    for (const char* name : {"A", "B"}) {
        std::string path = tmp.path() + "/" + name;
        mkdir(path.c_str(), 0700);
        helper->volumes[name] = path;
    }
    logger->SetFSHelper(std::unique_ptr<FSHelper>(helper));

    const int kThreads = 3;
    const int kEach = 40;
    start(kThreads, kEach, false);
    const char* order[] = {"A", "B", "", "A", ""};
    int switches = 0;
    // At least one round through every place, however quick the threads.
    for (int round = 0; (running() || round < 5) && round < 1000; ++round)
        logger->SwitchVolume(order[switches++ % 5], nullptr);
    join();
    logger->SwitchVolume("", nullptr);

    int total = storedCount();
    for (const char* name : {"A", "B"}) {
        std::string count =
            sqliteShell(helper->volumes[name] + "/.zylor/logs.db", "SELECT count(*) FROM logs;");
        total += count.empty() ? 0 : std::stoi(count);
    }
    EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
