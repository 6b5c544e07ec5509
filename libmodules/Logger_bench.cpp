// The cost of one event beside that of a configuration commit, and of
// queries over a full store, on the daemon's own schema.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/Dlog.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/tests/DBTestStore.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/Logger.h"
#include "testsupport/BuildPaths.h"

namespace {

// The daemon's set-up: the database over data/etc/schema.xml with its stored
// configuration, and the event log. The event echo is kept off the console.
struct Daemonish {
    // The order matters: the environment variable must be set before the database is made, which
    // takes no path of its own, and the logger needs that database. The logger is registered
    // before the stored configuration is loaded.
    Daemonish() {
        gDLevel = 2;
        setenv("ZYLOR_ETCDIR", buildpaths::data("/etc").c_str(), 1);
        db.reset(new DB());
        logger.reset(new Logger(db.get(), LOG_SOURCE_LOCAL));
        db->setGenericLogger(logger.get());
        store.reset(new FileConfigStore(dirs.storeDir, dirs.workDir));
        db->initPersistent(1, store.get());
    }
    // Members are destroyed in reverse order, so the store and the logger go before the database,
    // and the directories go last.
    dbtest::TempDirs dirs;
    std::unique_ptr<DB> db;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<FileConfigStore> store;
};

Daemonish& daemon() {
    // Built on first use and shared by the benchmarks, so events and settings left by one are
    // still there for the next. Each calls it before its loop to keep the set-up out of the
    // timing.
    static Daemonish d;
    return d;
}

void BM_StoreEvent(benchmark::State& state) {
    daemon();
    for (auto _ : state)
        LogBackupEnded(0, tDateTime(1700000000L), 0, 0, "", 120, 1 << 30, 3, 4096, 3, 2048,
                       "snapshot 12", "");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreEvent);

void BM_FilteredEvent(benchmark::State& state) {
    daemon();
    for (auto _ : state)
        LogFileTransferred("s", "f", "/p", tDateTime(1L), tDateTime(2L), 0, "", 1, 1, 1, 1, "");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredEvent);

void BM_DebugLineAsEvent(benchmark::State& state) {
    daemon();
    for (auto _ : state) DLoggerLog(10002, "the portal did not answer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLineAsEvent);

void BM_ConfigCommit(benchmark::State& state) {
    Daemonish& d = daemon();
    // Alternates between 10 and 11 (21 - 10 = 11, 21 - 11 = 10), so each commit carries a real
    // change.
    int days = 10;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> txn = d.db->startTransaction("admin");
        d.db->set("/config/logging/general/LogKeepPeriod", DataSet(days = 21 - days), txn.get(),
                  true);
        if (!d.db->commit(txn)) state.SkipWithError("commit refused");
    }
}
BENCHMARK(BM_ConfigCommit);

// A full store: the newest 5000 events.
void fill() {
    // The store drops its oldest events beyond 5000, so filling it again leaves just these and
    // repeated runs start alike.
    for (int i = 0; i < 5000; ++i) LogInfo("event " + std::to_string(i), "");
}

void BM_Query5000(benchmark::State& state) {
    Daemonish& d = daemon();
    fill();
    for (auto _ : state) {
        // A count of -1 sets no limit, so all 5000 events come back.
        DataSet result = d.logger->Query(LOG_TOPIC_ALL, 7, 0, -1, 1, true, "", "", LOG_SOURCE_ALL);
        if (result.get("logs").length() != 5000) state.SkipWithError("not 5000 events");
    }
}
BENCHMARK(BM_Query5000)->Unit(benchmark::kMillisecond);

void BM_PageOf50From5000(benchmark::State& state) {
    Daemonish& d = daemon();
    fill();
    for (auto _ : state) {
        DataSet result = d.db->get("/logs", nullptr, true);
        // Keeps the compiler from dropping a result that nothing reads.
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PageOf50From5000);

}  // namespace
