// Backups of a share on a disk whose times are whole seconds and whose
// change time is the modification time (exFAT through the appliance's FUSE
// driver, as its USB disks are), against the test portal: a file written
// to while it is read, its size and times as they were, is never stored as
// a mix of two versions, and a file whose times can't tell a later write
// is read again by the next backup. The test's clock stands at the second
// the files are written in, as if the backup ran in that second.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud/ChunkStream.h"
#include "cloud/tests/CloudRunFixture.h"
#include "cloud/tests/LoopDisk.h"
#include "common/Clock.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;

const time_t kNow = 1700000000;

class CoarseTimesTest : public CloudRunFixture {
protected:
    void SetUp() override {
        disk.reset(new cloudtest::LoopDisk(root.file("docs.img"), sharePath("docs"), 64, cloudtest::LoopDisk::EXFAT));
        if (!disk->mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    }
    ~CoarseTimesTest() override {
        // The caches live on the disk: closed before it goes.
        stopDevice();
        disk.reset();
    }
    // Writes data over the file in place, its size kept, and gives it the
    // times of second.
    static void rewrite(const std::string& path, const std::string& data, time_t second) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        close(fd);
        setTimes(path, second);
    }
    static void setTimes(const std::string& path, time_t second) {
        timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // What a snapshot brings back of the file at path.
    std::string restored(const std::string& path, const std::string& snapshot) {
        unlink(path.c_str());
        RunProgress back;
        RunResult r = restore(back, snapshot);
        EXPECT_EQ(r.failed, 0);
        return readFile(path);
    }
    // Whether the cache records the file as the cloud holds it now.
    std::string settled(const std::string& name) {
        return cacheQuery("docs", "SELECT cloudmd5=localmd5 FROM files WHERE filename='" + name + "';");
    }
    static std::string endedText(const RunProgress& prog) {
        std::string out;
        for (const RunProgress::Ended& e : prog.ended) out += std::to_string(e.status) + " " + e.name + " " + e.msg + "\n";
        return out;
    }

    std::unique_ptr<cloudtest::LoopDisk> disk;
    ManualClock clock{kNow, 1000};
};

// Fires once, at the chunker's first report: the file is then only partly
// read.
struct Rewriting : RunProgress {
    std::function<void()> rewrite;
    int updateTransferred(const std::string& text, int files, long long covered, long long sent) override {
        if (rewrite && files == 0 && covered == 0) {
            std::function<void()> act = std::move(rewrite);
            rewrite = nullptr;
            act();
        }
        return RunProgress::updateTransferred(text, files, covered, sent);
    }
};

// A file whose head and tail are rewritten while it is read, within the
// second of its times, is skipped with its old version kept: its head was
// read before the rewrite and is in the cloud already, its new tail would
// be the only chunks sent. At rest in that second it is stored, but the
// next backup reads it again, and so does every one until its times lie
// well before the read. Small files, read whole ahead of their turn, the
// same.
TEST_F(CoarseTimesTest, FileRewrittenWithinOneSecondIsNeverStoredTornNorKeptAsCurrent) {
    // Small chunks, so that the chunker reports well before the file's end.
    struct SmallChunks {
        int32_t was = gChunkStreamBoundaryMask.exchange(0x3FF);
        ~SmallChunks() { gChunkStreamBoundaryMask = was; }
    } smallChunks;
    ScopedClock installed(&clock);
    const std::string image = sharePath("docs") + "/image";
    const std::string note = sharePath("docs") + "/note";
    const std::string first = cloudtest::randomBytes(1536 * 1024, 71);
    const std::string other = cloudtest::randomBytes(4096, 72);
    std::string second = first;
    second.replace(0, other.size(), other);
    second.replace(second.size() - other.size(), other.size(), other);
    std::string third = second;
    third.replace(third.size() / 2, other.size(), other);
    const std::string notes[] = {cloudtest::randomBytes(3000, 73), cloudtest::randomBytes(3000, 74),
                                 cloudtest::randomBytes(3000, 75)};
    ASSERT_TRUE(writeFile(image, first));
    ASSERT_TRUE(writeFile(note, notes[0]));
    setTimes(image, kNow - 3600);
    setTimes(note, kNow - 3600);
    startDevice();
    RunProgress made;
    ASSERT_EQ(backup(made).status, 0);
    ASSERT_EQ(made.endedWith(0), 2) << endedText(made);
    EXPECT_EQ(settled("image"), "1");
    EXPECT_EQ(settled("note"), "1");

    // Both written in the backup's second.
    setTimes(image, kNow);
    rewrite(note, notes[1], kNow);
    Rewriting prog;
    prog.rewrite = [&] { rewrite(image, second, kNow); };
    RunResult torn = backup(prog);
    EXPECT_EQ(prog.rewrite, nullptr) << "the rewrite never happened";
    EXPECT_EQ(torn.status, 0);
    EXPECT_EQ(torn.skipped, 1) << endedText(prog);
    ASSERT_EQ(prog.ended.size(), 2u) << endedText(prog);
    for (const RunProgress::Ended& e : prog.ended) {
        if (e.name == "image") {
            EXPECT_EQ(e.status, 4);
            EXPECT_EQ(e.msg, "File changed during processing");
        } else {
            EXPECT_EQ(e.status, 0) << e.name;
        }
    }
    EXPECT_TRUE(restored(image, torn.snapshot) == first) << "the old version is kept";
    ASSERT_TRUE(writeFile(image, second));
    setTimes(image, kNow);
    EXPECT_EQ(settled("note"), "0");

    // At rest in that second: stored, and read again next time, where a
    // write in that second went unseen by the scan.
    rewrite(note, notes[2], kNow);
    RunProgress rest;
    RunResult atRest = backup(rest);
    EXPECT_EQ(atRest.status, 0);
    EXPECT_EQ(rest.endedWith(0), 2) << endedText(rest);
    EXPECT_EQ(settled("image"), "0");
    EXPECT_TRUE(restored(note, atRest.snapshot) == notes[2]);
    setTimes(note, kNow);
    rewrite(image, third, kNow);
    RunProgress next;
    RunResult unseen = backup(next);
    EXPECT_EQ(unseen.status, 0);
    EXPECT_EQ(next.endedWith(0), 2) << endedText(next);
    EXPECT_TRUE(restored(image, unseen.snapshot) == third);
    setTimes(image, kNow);

    // An hour on, their times tell: stored once more, then left alone.
    clock.advance(3600);
    RunProgress later;
    EXPECT_EQ(backup(later).status, 0);
    EXPECT_EQ(later.endedWith(0), 2) << endedText(later);
    EXPECT_EQ(settled("image"), "1");
    EXPECT_EQ(settled("note"), "1");
    RunProgress still;
    EXPECT_EQ(backup(still).status, 0);
    EXPECT_TRUE(still.ended.empty()) << endedText(still);
}

}  // namespace
