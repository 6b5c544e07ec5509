// Round trips per second through the running daemon's local API socket,
// over one connection and over 20 at once, and the daemon's resident memory
// before and after 100,000 requests. Run by hand:
//   build/nas/nas_bench --benchmark_filter=Api
// It needs a network namespace of its own (root, or user namespaces).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "db/tests/SessionSchema.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/DaemonProcess.h"

using namespace daemontest;
using apitest::ApiClient;

namespace {

// One daemon for the whole run.
class BenchDaemon {
public:
    static BenchDaemon* get() {
        static BenchDaemon* d = new BenchDaemon();
        return d->mReady ? d : nullptr;
    }
    long rssKb() {
        std::ifstream status("/proc/" + std::to_string(mDaemon->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
        return -1;
    }
    // Keeps the daemon's terminal from filling.
    void pump() {
        std::lock_guard<std::mutex> lock(mMutex);
        mDaemon->readUntil("\x01never\x01", std::chrono::milliseconds(0));
    }

private:
    BenchDaemon() {
        if (!apitest::privateNetwork()) return;
        mDirs.useSchema(sessiontest::sessionSchema());
        mDaemon.reset(new Daemon(mDirs.env()));
        mReady = mDaemon->started() &&
                 mDaemon->readUntil("Configuration loaded", std::chrono::seconds(30));
    }
    DaemonDirs mDirs;
    std::unique_ptr<Daemon> mDaemon;
    std::mutex mMutex;
    bool mReady = false;
};

const std::string kPath = "/config/services/serverName";

void roundTrips(benchmark::State& state, unsigned method) {
    BenchDaemon* d = BenchDaemon::get();
    if (!d) {
        state.SkipWithError("no daemon");
        return;
    }
    ApiClient c;
    if (!c.connected()) {
        state.SkipWithError("no connection");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        std::string body = method == 1 ? "<val>portal" + std::to_string(n++ % 100) + ".example</val>" : "";
        if (c.call(method, kPath, body).code != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) d->pump();
}

void BM_ApiGet(benchmark::State& state) { roundTrips(state, 0); }
void BM_ApiPut(benchmark::State& state) { roundTrips(state, 1); }
BENCHMARK(BM_ApiGet)->UseRealTime();
BENCHMARK(BM_ApiGet)->Threads(20)->UseRealTime();
BENCHMARK(BM_ApiPut)->UseRealTime();
BENCHMARK(BM_ApiPut)->Threads(20)->UseRealTime();

// 100,000 requests, one PUT in ten, on 20 connections; the daemon's RSS
// before and after.
void BM_ApiMemory(benchmark::State& state) {
    BenchDaemon* d = BenchDaemon::get();
    if (!d) {
        state.SkipWithError("no daemon");
        return;
    }
    for (auto _ : state) {
        const int kTotal = 100000;
        const int kConns = 20;
        std::vector<std::unique_ptr<ApiClient>> clients;
        for (int i = 0; i < kConns; ++i) clients.emplace_back(new ApiClient());
        // Warm up once, then measure.
        for (auto& c : clients) c->call(0, kPath);
        long before = d->rssKb();
        int failed = 0;
        for (int i = 0; i < kTotal; ++i) {
            ApiClient& c = *clients[static_cast<size_t>(i % kConns)];
            unsigned method = i % 10 == 0 ? 1 : 0;
            std::string body = method ? "<val>v" + std::to_string(i % 50) + "</val>" : "";
            if (c.call(method, kPath, body).code != 200) ++failed;
            if (i % 1000 == 0) d->pump();
        }
        long after = d->rssKb();
        state.counters["rss_before_kb"] = static_cast<double>(before);
        state.counters["rss_after_kb"] = static_cast<double>(after);
        state.counters["failed"] = failed;
    }
}
BENCHMARK(BM_ApiMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
