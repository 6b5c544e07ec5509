/*
 * Measures the throughput of the compressing and encrypting output streams on 256 KiB chunks, with
 * a sink that only counts bytes. Each iteration makes, initialises, writes and closes a new filter
 * stream, so setup and closing are part of the figure.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/AesKeySchedule.h"
#include "common/AesStream.h"
#include "common/GzipStream.h"

namespace {

const int kChunk = 256 * 1024;

class NullOutputStream : public OutputStream {
public:
    void write(char*, int len) override { mBytes += len; }
    void close() override {}
    unsigned long long mBytes = 0;
};

std::vector<char> chunkData(bool compressible) {
    // The fixed seed gives the same bytes in each run.
    std::mt19937 rng(1);
    std::vector<char> out(kChunk);
    // The text has 20 characters; the random step of 0 to 2 keeps it repetitive without being
    // strictly periodic.
    for (int i = 0; i < kChunk; ++i)
        out[i] = compressible ? "backup chunk portal "[(i + rng() % 3) % 20] : char(rng());
    return out;
}

void BM_GzipWrite(benchmark::State& state) {
    std::vector<char> chunk = chunkData(state.range(0) != 0);
    std::vector<char> work(kChunk);
    NullOutputStream sink;
    for (auto _ : state) {
        CompressedOutputStream out;
        out.initializeStream(&sink);
        // Each iteration compresses a fresh copy of the chunk; the copying is timed too.
        work = chunk;
        out.write(work.data(), kChunk);
        out.close();
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_GzipWrite)->Arg(0)->Arg(1);

void BM_AesWrite(benchmark::State& state) {
    unsigned char key[32] = {1, 2, 3};
    aes_key_st enc;
    makeAesEncryptSchedule(key, 256, &enc);
    char iv[16] = {0};
    std::vector<char> work = chunkData(false);
    NullOutputStream sink;
    for (auto _ : state) {
        EncryptedOutputStream out;
        out.initializeStream(&sink, &enc, iv);
        out.write(work.data(), kChunk);  // encrypts in place; the bytes do not matter
        out.close();
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_AesWrite);

}  // namespace
