// A sparse file larger than 4 GiB backed up and restored through the engine's
// classes and the test portal program: its size and every byte come back,
// the data past 2 GiB and past 4 GiB in their places. On a 32-bit system
// this is where a size or an offset that narrows shows. It reads and writes
// over 4 GiB: it runs where ZYLOR_LARGE_FILE_TESTS is set, as scripts/test32.sh
// sets it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/tests/CloudRunFixture.h"
#include "testportal/tests/PortalProgram.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

constexpr long long kGiB = 1LL << 30;
// Past 4 GiB by a MiB and an odd tail: no chunk boundary falls on a round
// offset.
constexpr long long kLargeSize = 4 * kGiB + (1 << 20) + 12345;

// Random blocks written into a file of holes with dd: across 2 GiB, across
// 4 GiB, at the start and at the very end.
void makeSparse(const std::string& path) {
    std::string cmd = "truncate -s " + std::to_string(kLargeSize) + " '" + path + "'";
    const long long blocks[] = {0, 2 * kGiB - 300000, 4 * kGiB - 300000, kLargeSize - 400000};
    int seed = 1;
    for (long long at : blocks) {
        // 600000 bytes (400000 at the end) of a seeded stream, in place.
        long long n = at == kLargeSize - 400000 ? 400000 : 600000;
        cmd += " && openssl enc -aes-128-ctr -nosalt -pass pass:block" + std::to_string(seed++) +
               " -pbkdf2 < /dev/zero 2>/dev/null | head -c " + std::to_string(n) + " | dd of='" +
               path + "' bs=64K iflag=fullblock oflag=seek_bytes seek=" + std::to_string(at) +
               " conv=notrunc 2>/dev/null";
    }
    runCommand(cmd);
}

long long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(CloudRunFixture, SparseFileOverFourGiBComesBackIdentical) {
    if (getenv("ZYLOR_LARGE_FILE_TESTS") == nullptr)
        GTEST_SKIP() << "writes 4 GiB: runs with ZYLOR_LARGE_FILE_TESTS set";
    TempDir state("portalstate");
    std::vector<std::string> args = {"--folder",
                                     "f:" + cloudtest::hex(key()) + ":compress:encrypt"};
    const std::string file = sharePath("docs") + "/large.img";
    makeSparse(file);
    ASSERT_EQ(sizeOf(file), kLargeSize);
    TempDir reference("reference");
    const std::string kept = reference.path() + "/large.img";
    {
        portalprogram::Program program(state.path(), args);
        ASSERT_NE(program.port(), 0);
        endpoint = {program.port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};
        startDevice();
        RunProgress prog;
        RunResult r = backup(prog);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.skipped, 0);
        EXPECT_EQ(prog.changedBytes, kLargeSize);
        EXPECT_EQ(prog.transferredBytes, kLargeSize);
        EXPECT_EQ(cacheQuery("docs", "select localfilesize, cloudfilesize from files where filename = 'large.img'"),
                  std::to_string(kLargeSize) + "|" + std::to_string(kLargeSize));
        stopDevice();
        EXPECT_EQ(program.stop(), 0);
    }
    // Moved aside, not copied: the restore writes every byte of it.
    ASSERT_EQ(rename(file.c_str(), kept.c_str()), 0);
    {
        portalprogram::Program program(state.path(), args);
        ASSERT_NE(program.port(), 0);
        endpoint = {program.port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};
        startDevice();
        RunProgress prog;
        RunResult r = restore(prog, fs->GetCurrentSnapshot(folder));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.skipped, 0);
        EXPECT_EQ(prog.transferredBytes, kLargeSize);
        stopDevice();
        EXPECT_EQ(program.stop(), 0);
    }
    EXPECT_EQ(sizeOf(file), kLargeSize);
    EXPECT_EQ(runCommand("cmp '" + kept + "' '" + file + "' && echo same"), "same");
    // Over 4 GiB on the disk: gone at once, not at the fixture's end.
    unlink(file.c_str());
}

}  // namespace
