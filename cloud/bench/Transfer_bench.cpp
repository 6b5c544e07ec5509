// Upload and download of one mixed file through the loopback test portal
// with compression and encryption: first upload, unchanged re-upload, a
// one-byte change and a download, in MB/s of wall time and per CPU second,
// beside the same run's stage figures (deflate level 6, AES-256-CBC,
// HMAC-SHA1, MD5 over one buffer). ZYLOR_BENCH_MIB sets the size (256).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "cloud/tests/FileSyncFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
    rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's CPU includes the in-process portal, which decodes and checks
// every chunk; the calling thread is the device's codec and transfer work
// (the connection's reader thread only adds the TLS decryption of replies).
struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = cpuSeconds(RUSAGE_SELF);
    double thread = cpuSeconds(RUSAGE_THREAD);
    void print(const char* what, size_t bytes) const {
        double w = std::chrono::duration<double>(Clock::now() - wall).count();
        double c = cpuSeconds(RUSAGE_SELF) - cpu;
        double t = cpuSeconds(RUSAGE_THREAD) - thread;
        printf("%-22s %9.1f MB/s wall  %9.1f MB/s per CPU (process)  %9.1f MB/s per CPU "
               "(device thread)\n",
               what, bytes / w / 1e6, bytes / (c > 0 ? c : 1e-9) / 1e6,
               bytes / (t > 0 ? t : 1e-9) / 1e6);
    }
};

void stages(const std::string& data) {
    size_t n = data.size();
    {
        Timer t;
        std::string out(compressBound(n), '\0');
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        deflateEnd(&z);
        t.print("stage deflate 6", n);
    }
    {
        Timer t;
        unsigned char key[32] = {1}, iv[16] = {2};
        std::string out(n + 32, '\0');
        int len = 0, fin = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[len]), &fin);
        EVP_CIPHER_CTX_free(ctx);
        t.print("stage AES-256-CBC", n);
    }
    {
        Timer t;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        HMAC(EVP_sha1(), "k", 1, reinterpret_cast<const unsigned char*>(data.data()), n, mac, &len);
        t.print("stage HMAC-SHA1", n);
    }
    {
        Timer t;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(data.data(), n, md, &len, EVP_md5(), nullptr);
        t.print("stage MD5", n);
    }
}

class TransferBench : public cloudtest::FileSyncTest {};

TEST_F(TransferBench, MixedFile) {
    const char* mib = getenv("ZYLOR_BENCH_MIB");
    size_t size = static_cast<size_t>(mib ? atoi(mib) : 256) << 20;
    std::string data = cloudtest::mixedData(size);
    cloudtest::writeFile(src.path() + "/big", data);
    // The pipelining depth the backup configuration gives by default.
    start(true, true, 100);
    {
        Timer t;
        ASSERT_EQ(upload("big"), 0);
        t.print("first upload", size);
    }
    {
        Timer t;
        ASSERT_EQ(upload("big"), 0);
        t.print("unchanged re-upload", size);
    }
    data[size / 2] ^= 1;
    cloudtest::writeFile(src.path() + "/big", data);
    {
        Timer t;
        ASSERT_EQ(upload("big"), 0);
        t.print("one-byte change", size);
    }
    TempDir dest("dest");
    {
        Timer t;
        FileSyncStatistics stats;
        ASSERT_EQ(downloadOne(dest.path(), "big", OVERWRITE, stats), 0);
        t.print("download", size);
    }
    stages(data);
}

}  // namespace
