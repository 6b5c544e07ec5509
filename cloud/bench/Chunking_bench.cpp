// Throughput of the backup's hot path on one core: chunking, chunking with
// chunk ids, and MD5, each beside the bare primitive it rests on, measured in
// the same run. Usage: cloud_chunking_bench [work directory] [MiB]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/ChunkStream.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "cloud/MD5Stream.h"
#include "cloud/RabinHash32.h"
#include "cloud/tests/CloudTestSupport.h"

namespace {

using cloudtest::mixedData;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// 256 MiB, or 268,435,456 bytes, in half a second make 537.
double mbps(size_t bytes, double secs) { return bytes / secs / 1e6; }

// The fingerprint loop alone over memory: no copying, no chunk logic.
double bareRabin(const std::string& data, size_t& matches) {
    const uint32_t* t = RabinHash32::tableT();
    const uint32_t* u = RabinHash32::tableU();
    uint8_t window[48] = {0};
    int pos = 0;
    uint32_t fp = 0;
    matches = 0;
    auto start = Clock::now();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    // The window is a ring: pos runs from 1 to 47, then 0, so window[pos] still holds the byte
    // read 48 steps before. u takes that byte's share out of fp before its slot is overwritten;
    // the other order would take out the new byte instead.
    for (size_t i = 0, n = data.size(); i < n; ++i) {
        uint8_t b = p[i];
        if (++pos >= 48) pos = 0;
        uint32_t x = fp ^ u[window[pos]];
        window[pos] = b;
        // The eight bits from 23 up are about to be shifted past the 31-bit fingerprint; t folds
        // them back in.
        fp = ((x << 8) | b) ^ t[x >> 23];
        // Of evenly spread fingerprints one in 65,536 matches, about 4,096 in 256 MiB. Handing the
        // count out also keeps the loop from being optimised away.
        matches += (fp & 0xFFFF) == 0x3D;
    }
    return seconds(start);
}

// Runs the chunker over mixed.bin in fs, which main must have written, and returns the seconds
// taken. The file is opened before the clock starts, but reading it counts. key is used only when
// ids is true.
double chunkFile(LocalFS& fs, const char* key, bool ids, size_t& bytes, size_t& chunks) {
    File file("mixed.bin", &fs);
    std::unique_ptr<FileInputStream> in(file.getInputFile());
    if (!in) {
        perror("open");
        exit(1);
    }
    bytes = chunks = 0;
    auto start = Clock::now();
    ChunkStream chunker(in.get());
    Chunk chunk;
    const char* data;
    int length;
    if (ids) {
        while (chunker.getNextChunk(key, 32, chunk)) {
            bytes += chunk.getChunkLength();
            ++chunks;
        }
    } else {
        while (chunker.nextChunk(data, length)) {
            bytes += length;
            ++chunks;
        }
    }
    return seconds(start);
}

// Swallows what MD5Stream passes on, so that its figure holds the filter's work and no output.
class NullStream : public OutputStream {
public:
    void write(char*, int) override {}
    void close() override {}
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    size_t size = (argc > 2 ? strtoul(argv[2], nullptr, 10) : 256) << 20;
    std::string data = mixedData(size);
    std::string path = dir + "/mixed.bin";
    {
        // The inner block ends the stream's life, and so closes the file, before chunkFile reads
        // it.
        std::ofstream f(path, std::ios::binary);
        f.write(data.data(), data.size());
        if (!f) {
            fprintf(stderr, "can't write %s\n", path.c_str());
            return 1;
        }
    }
    LocalFS fs(dir);
    // Thirty-two characters and the closing zero; the calls pass 32, leaving the zero out.
    const char key[33] = "k3y-of-the-cloud-folder-32-bytes";

    // Warm the page cache and the tables once.
    size_t bytes = 0, chunks = 0, matches = 0;
    chunkFile(fs, key, false, bytes, chunks);

    double tRabin = bareRabin(data, matches);

    unsigned char mac[20];
    unsigned int macLen = 0;
    auto start = Clock::now();
    HMAC(EVP_sha1(), key, 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         mac, &macLen);
    double tHmac = seconds(start);

    unsigned char md[16];
    start = Clock::now();
    EVP_Digest(data.data(), data.size(), md, nullptr, EVP_md5(), nullptr);
    double tMd5 = seconds(start);

    // chunkFile sets its counts anew, so the warming run leaves nothing in them.
    double tChunk = chunkFile(fs, key, false, bytes, chunks);
    size_t bytesIds = 0, chunksIds = 0;
    double tChunkIds = chunkFile(fs, key, true, bytesIds, chunksIds);

    // MD5Stream as the upload uses it: chunk-sized writes through the filter.
    NullStream sink;
    MD5Stream md5;
    start = Clock::now();
    // The clock covers init and close as well as the writes.
    md5.init(&sink);
    const int piece = 256 * 1024;
    // One MiB makes four writes; min keeps the last one within data.
    for (size_t off = 0; off < data.size(); off += piece)
        md5.write(&data[off], static_cast<int>(std::min<size_t>(piece, data.size() - off)));
    md5.close();
    double tMd5Stream = seconds(start);

    double rabin = mbps(size, tRabin), hmac = mbps(size, tHmac);
    // Times per byte add up, rates don't: 400 and 600 MB/s in turn give 1 / (1/400 + 1/600) = 240.
    double rabinPlusHmac = 1.0 / (1.0 / rabin + 1.0 / hmac);
    unlink(path.c_str());

    printf("%zu MiB of mixed data (half random, half text-like), one core, MB/s (10^6 bytes)\n",
           size >> 20);
    printf("%-34s %9s   %-34s %9s\n", "measured", "MB/s", "bare primitive", "MB/s");
    printf("%-34s %9.0f   %-34s %9.0f\n", "chunking alone (file)", mbps(bytes, tChunk),
           "Rabin loop, memory, no copy", rabin);
    printf("%-34s %9.0f   %-34s %9.0f\n", "chunking with ids (file)", mbps(bytesIds, tChunkIds),
           "Rabin loop + HMAC-SHA1 (combined)", rabinPlusHmac);
    printf("%-34s %9s   %-34s %9.0f\n", "", "", "HMAC-SHA1, one buffer", hmac);
    printf("%-34s %9.0f   %-34s %9.0f\n", "MD5Stream (256 KiB writes)", mbps(size, tMd5Stream),
           "MD5, one buffer", mbps(size, tMd5));
    printf("chunks: %zu (mean %.0f bytes); pattern hits of the bare loop: %zu\n", chunksIds,
           chunksIds ? double(bytesIds) / chunksIds : 0.0, matches);
    // Dividing the rates this way round gives the ratio of the times: 240 over 200 MB/s is 1.2x.
    printf("chunking with ids is %.2fx the time of Rabin loop + HMAC (goal at most 1.3x)\n",
           rabinPlusHmac / mbps(bytesIds, tChunkIds));
    // Fails when either run's chunks don't add up to the whole file; speed doesn't decide the exit
    // status.
    return bytes == size && bytesIds == size ? 0 : 1;
}
