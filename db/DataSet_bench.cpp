/*
 * Times parsing, printing, looking up and cloning of one keyed list that makeList builds afresh
 * for each benchmark function. The list, its XML and the lookup keys are prepared before the timed
 * loop and so stay out of the measured time. DoNotOptimize keeps the otherwise unused results from
 * being optimized away.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db/DataSet.h"

namespace {

const int kElements = 10000;

std::string name(int i) {
    return "user" + std::to_string(i);
}

// A keyed list of kElements users, indexed as schema validation leaves it.
DataSet makeList() {
    DataSet list(DataSet::LIST, "name", nullptr, false);
    for (int i = 0; i < kElements; ++i) {
        DataSet user(DataSet::OBJECT, "User", nullptr, false);
        user.setAttribute("name", DataSet(name(i).c_str()));
        user.setAttribute("quota", DataSet(i));
        list.add(user);
    }
    return list;
}

void BM_ParseKeyedList(benchmark::State& state) {
    std::string xml = DataSet::toXML(makeList());
    for (auto _ : state) benchmark::DoNotOptimize(DataSet::fromXML(xml));
}
BENCHMARK(BM_ParseKeyedList)->Unit(benchmark::kMillisecond);

void BM_PrintKeyedList(benchmark::State& state) {
    DataSet list = makeList();
    for (auto _ : state) benchmark::DoNotOptimize(DataSet::toXML(list));
}
BENCHMARK(BM_PrintKeyedList)->Unit(benchmark::kMillisecond);

void BM_LookupByKey(benchmark::State& state) {
    DataSet list = makeList();
    std::vector<std::string> keys;
    // 7919 shares no factor with 10000, so the product modulo kElements visits every index exactly
    // once in scattered order: 0, 7919, 5838 and so on. The largest product, 9999 * 7919 =
    // 79182081, still fits an int.
    for (int i = 0; i < kElements; ++i) keys.push_back(name((i * 7919) % kElements));
    // One iteration is a full pass over the keys, so the reported time covers 10000 lookups.
    for (auto _ : state)
        for (const std::string& k : keys) benchmark::DoNotOptimize(list.get(k));
}
BENCHMARK(BM_LookupByKey)->Unit(benchmark::kMillisecond);

void BM_LookupByUuid(benchmark::State& state) {
    DataSet list = makeList();
    std::vector<std::string> uuids;
    for (auto it = list.begin(); it != list.end(); ++it) uuids.push_back((*it).getUUIDstr());
    for (auto _ : state)
        for (const std::string& u : uuids) benchmark::DoNotOptimize(list.getByUUID(u.c_str()));
}
BENCHMARK(BM_LookupByUuid)->Unit(benchmark::kMillisecond);

void BM_CloneKeyedList(benchmark::State& state) {
    DataSet list = makeList();
    for (auto _ : state) benchmark::DoNotOptimize(list.clone());
}
BENCHMARK(BM_CloneKeyedList)->Unit(benchmark::kMillisecond);

}  // namespace
