// Reads and writes by path in a configuration of 10,000 objects in a keyed
// list: their cost must follow the size of what is read or written, not of
// the whole tree.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"

namespace {

// Every index below is taken modulo this count, so however many iterations run they address sets
// that exist.
const int kObjects = 10000;

std::string setName(int i) { return "set" + StringUtils::i2s(i); }

DataSet backupSet(int i) {
    DataSet set(DataSet::OBJECT, "BackupSet", nullptr, false);
    // The name is the list's key, so "/config/backup/sets/set7" leads to the set built for 7.
    set.setAttribute("name", DataSet(setName(i).c_str()));
    set.setAttribute("path", DataSet("/vol1/share"));
    return set;
}

// One database for the whole run, its config holding kObjects sets.
struct Populated {
    Populated() : db(new DB()) {
        db->registerEngine("config", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
        DataSet sets(DataSet::LIST, nullptr, nullptr, false);
        for (int i = 0; i < kObjects; ++i) sets.add(backupSet(i), -1, false);
        // All sets go in as one list in a single commit, so filling the database costs one write
        // and not one per set.
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        db->set("/config/backup/sets", sets, txn.get(), true);
        if (!db->commit(txn)) throw std::runtime_error("populating failed");
    }
    // Must stay declared before db: members are built in this order and destroyed in reverse, and
    // the DB constructor reads its schema from the directory this sets up.
    dbtest::SchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

DB* populated() {
    // Built on the first call and shared by all benchmarks, so values written by one are still
    // there for the next. The filling takes place outside the timed loops.
    static Populated p;
    return p.db.get();
}

void BM_ReadElementByKey(benchmark::State& state) {
    DB* db = populated();
    int i = 0;
    for (auto _ : state) {
        DataSet value = db->get("/config/backup/sets/" + setName(i++ % kObjects), nullptr, true);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadElementByKey);

void BM_ReadFieldThroughPendingTransaction(benchmark::State& state) {
    DB* db = populated();
    std::unique_ptr<DBTransaction> txn = db->startTransaction("");
    // One pending change in the whole transaction: reads of set7 meet it, while the other sets
    // have to come from the stored list.
    db->set("/config/backup/sets/set7/path", DataSet("/vol2"), txn.get(), true);
    int i = 0;
    for (auto _ : state) {
        DataSet value = db->get("/config/backup/sets/" + setName(i++ % kObjects) + "/path", txn.get(), true);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadFieldThroughPendingTransaction);

void BM_WriteElementByKeyAndCommit(benchmark::State& state) {
    DB* db = populated();
    int i = 0;
    for (auto _ : state) {
        // A commit uses up its transaction, so each iteration needs a new one and its cost is part
        // of the measurement.
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        int n = i++ % kObjects;
        DataSet set = backupSet(n);
        // i has already been advanced, so the first iteration writes "/vol2" to set0 and the
        // second "/vol1" to set1.
        set.setAttribute("path", DataSet(i % 2 ? "/vol2" : "/vol1"));
        db->set("/config/backup/sets/" + setName(n), set, txn.get(), true);
        // A refused commit marks the run as failed, so that its time does not pass for a valid
        // result.
        if (!db->commit(txn)) state.SkipWithError("commit refused");
    }
}
BENCHMARK(BM_WriteElementByKeyAndCommit);

// Writes one field of a set where the benchmark above replaces the whole set, so the two show what
// the size of the value adds.
void BM_WriteFieldAndCommit(benchmark::State& state) {
    DB* db = populated();
    int i = 0;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("");
        db->set("/config/backup/sets/" + setName(i++ % kObjects) + "/path", DataSet("/vol3"), txn.get(),
                true);
        if (!db->commit(txn)) state.SkipWithError("commit refused");
    }
}
BENCHMARK(BM_WriteFieldAndCommit);

// For scale: what one copy of the whole list costs.
void BM_ReadWholeList(benchmark::State& state) {
    DB* db = populated();
    for (auto _ : state) {
        DataSet value = db->get("/config/backup/sets", nullptr, false);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadWholeList);

}  // namespace
