/*
 * Runs LocalFS, its File objects, its listings and the file streams against real files in a
 * temporary folder. The tree under test is a subfolder of that folder, so a test can put a target
 * beside it and see afterwards whether a call reached out of the tree. Tests set up links, FIFOs,
 * modes and times with plain system calls, go through a File or a listing, then check the disk,
 * errno or the exception text. Helpers further down wait for the status-change clock, which the
 * change stamp tests depend on. Tests that need root, an exFAT mount or huge sparse files skip
 * themselves where these are not to be had.
 */
#include "cloud/LocalFS.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cloud/FileStreams.h"
#include "cloud/tests/CloudTestSupport.h"
#include "cloud/tests/LoopDisk.h"
#include "common/Clock.h"
#include "common/Exception.h"
#include "testsupport/Deadline.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

class LocalFSTest : public ::testing::Test {
protected:
    // Relative to the temporary folder, not to the tree: an entry of the tree needs the "root/"
    // prefix, and a name without it lies outside what mFS may touch.
    std::string path(const std::string& rel) const { return mDir.file(rel); }
    // Gives a link's own mode, as lstat follows none, and 0 for a missing entry, so a folder that
    // was never made fails a comparison with 0700.
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // Must stay declared before mFS: members are initialised in this order, and mFS takes its path
    // from mDir.
    TempDir mDir;
    // The constructor only stores the path, so the folder itself can wait for SetUp.
    LocalFS mFS{mDir.file("root")};

    void SetUp() override { ASSERT_EQ(mkdir(path("root").c_str(), 0755), 0); }
};

TEST_F(LocalFSTest, FilesAndTheirInfo) {
    // A name with nothing behind it still gives a File object; the absence shows in its type, its
    // size and the null stream.
    std::unique_ptr<File> missing(mFS.getFile("nothing/here"));
    EXPECT_EQ(missing->getFileInfo().type, FSUtils::FT_NONE);
    EXPECT_EQ(missing->getFileInfo().size, 0u);
    EXPECT_EQ(missing->getInputFile(), nullptr);
    // Reads errno straight after the failed open, before another call can change it.
    EXPECT_EQ(errno, ENOENT);

    writeFile(path("root/a.txt"), "hello");
    // The description is taken when the File is set, so the content has to be written before this
    // line.
    std::unique_ptr<File> file(mFS.getFile("a.txt"));
    EXPECT_EQ(file->getFileInfo().type, FSUtils::FT_FILE);
    EXPECT_EQ(file->getFileInfo().size, 5u);
    EXPECT_EQ(file->getRelFileName(), "a.txt");
    EXPECT_EQ(file->getFileName(), "a.txt");
    EXPECT_EQ(file->getLocalFS(), &mFS);

    ASSERT_EQ(symlink("a.txt", path("root/link").c_str()), 0);
    std::unique_ptr<File> link(mFS.getFile("link"));
    // The link's target is a regular file, so a description that followed the link would say
    // FT_FILE here.
    EXPECT_EQ(link->getFileInfo().type, FSUtils::FT_SYMLINK);
}

TEST_F(LocalFSTest, StreamsReadSeekAndWrite) {
    std::unique_ptr<File> file(mFS.getFile("out.bin"));
    std::unique_ptr<FileOutputStream> out(file->getOutputFile());
    ASSERT_TRUE(out);
    std::string data = "0123456789";
    out->write(&data[0], 10);
    EXPECT_EQ(out->seekp(2), 0);
    char x[] = "XY";
    // Overwrites the bytes at 2 and 3 only; what lies behind them stays, which gives "01XY456789".
    out->write(x, 2);
    out->close();
    out->close();  // once only
    EXPECT_EQ(readFile(path("root/out.bin")), "01XY456789");

    // The same File was described before out.bin existed. Opening goes by its path and not by that
    // old description, so it works all the same.
    std::unique_ptr<FileInputStream> in(file->getInputFile());
    ASSERT_TRUE(in);
    char buf[16];
    EXPECT_EQ(in->read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "01XY");
    EXPECT_EQ(in->seekg(8), 0);
    // Two of the ten bytes are left after offset 8, so a request for 16 returns 2 and sets the
    // end-of-file state.
    EXPECT_EQ(in->read(buf, 16), 2);
    EXPECT_TRUE(in->eof());
    EXPECT_EQ(in->seekg(1000), 0);  // beyond the end is fine
    EXPECT_EQ(in->read(buf, 16), 0);
    // A negative position is refused, unlike one past the end, which merely reads as 0 bytes.
    EXPECT_NE(in->seekg(-5), 0);
    in->close();
    in->close();
}

TEST_F(LocalFSTest, DescriptorsAreNotInherited) {
    writeFile(path("root/f"), "x");
    std::unique_ptr<File> file(mFS.getFile("f"));
    std::unique_ptr<FileInputStream> in(file->getInputFile());
    std::unique_ptr<File> other(mFS.getFile("g"));
    std::unique_ptr<FileOutputStream> out(other->getOutputFile());
    int seen = 0;
    // Goes through the descriptor numbers after the three standard ones and recognises the
    // streams' own by the path that /proc shows, as the streams are not asked for their
    // descriptors.
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        // F_GETFD fails for a number that is not open.
        if (flags < 0) continue;
        char target[256] = {0};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminating zero; the zeroed buffer with its last byte held back
        // supplies it.
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
        std::string t = target;
        if (t == path("root/f") || t == path("root/g")) {
            EXPECT_TRUE(flags & FD_CLOEXEC) << t;
            ++seen;
        }
    }
    // Both files must have been found, otherwise the flag check above could pass without having
    // looked at anything.
    EXPECT_EQ(seen, 2);
}

// Chunks arrive in any order and of any size: small writes gathered, large
// ones direct, seeks back into what is gathered and ahead past the end.
TEST_F(LocalFSTest, OutputInPiecesOfEverySizeAndOrder) {
    const size_t kBig = 40000;
    std::string big(kBig, 'b');
    // A repeating alphabet makes misplaced bytes visible: a block shifted by 4096 would be off by
    // 14 letters, since 4096 = 157 * 26 + 14.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Piece {
        long long at;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    // Each case is a list of writes in call order. "Back into the gathered bytes" must end as
    // "01XY456789tail"; "hole ahead" as "ab", zeros up to offset 20000 and a final "z", 20001
    // bytes in all.
    std::vector<Case> cases = {
        {"in order, small", {{0, "abc"}, {3, "def"}, {6, "g"}}},
        {"back into the gathered bytes", {{0, "0123456789"}, {2, "XY"}, {10, "tail"}}},
        {"large then small", {{0, big}, {static_cast<long long>(kBig), "end"}}},
        {"small then large across the buffer",
         {{0, "head"}, {4, big}, {4 + static_cast<long long>(kBig), "!"}}},
        {"last chunk first", {{5, "world"}, {0, "hello"}}},
        {"hole ahead", {{0, "a"}, {20000, "z"}, {1, "b"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "pieces" + std::to_string(n++);
        std::string expected;
        for (const Piece& p : c.pieces) {
            // Builds the expected content the way a file grows: a write past the end fills the gap
            // with zeros, and a later write replaces what is there. For "last chunk first",
            // "world" at 5 makes ten bytes with five zeros in front, which "hello" then fills.
            size_t end = static_cast<size_t>(p.at) + p.bytes.size();
            if (expected.size() < end) expected.resize(end, '\0');
            expected.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
        }
        std::unique_ptr<File> file(mFS.getFile(name));
        std::unique_ptr<FileOutputStream> out(file->getOutputFile());
        for (const Piece& p : c.pieces) {
            ASSERT_EQ(out->seekp(p.at), 0) << c.name;
            // The case is const, so the stream is handed a writable copy.
            std::string bytes = p.bytes;
            out->write(&bytes[0], static_cast<int>(bytes.size()));
        }
        // What the descriptor shows once flushed is the whole file so far.
        struct stat st;
        ASSERT_EQ(fstat(out->flushedFd(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), expected.size()) << c.name;
        out->close();
        EXPECT_EQ(readFile(path("root/" + name)), expected) << c.name;
    }
    std::unique_ptr<File> file(mFS.getFile("negative"));
    std::unique_ptr<FileOutputStream> out(file->getOutputFile());
    EXPECT_NE(out->seekp(-1), 0);
}

// With holes, whole blocks of zeros are passed over, wherever they lie in
// a write, in any order and through the gathering of small writes; the file
// reads the same as one written whole and gets its size though it ends in
// zeros.
TEST_F(LocalFSTest, OutputLeavesBlocksOfZerosAsHoles) {
    const std::string zeros(1 << 20, '\0');
    std::string mixed = "head" + zeros + "tail";
    std::string smallZeros(100, '\0');
    struct Piece {
        long long at;
        std::string bytes;
    };
    // The last piece first; a run of small writes of zeros; zeros at the end.
    std::vector<Piece> pieces = {{3 << 20, mixed}, {0, "start"}, {4000, std::string(9000, 'x')}};
    // One thousand writes of 100 zeros cover 100000 bytes from 1 MiB on. None fills a block alone,
    // so a hole can appear here only if zeros are recognised after small writes have been
    // gathered.
    for (int i = 0; i < 1000; ++i) pieces.push_back({(1 << 20) + 100LL * i, smallZeros});
    // Starts 7 bytes before the 5 MiB mark, off any block boundary, and ends the file in zeros:
    // 5242873 + 300000 = 5542873 bytes, a size the file must have though nothing but zeros lies at
    // its end.
    pieces.push_back({(5 << 20) - 7, std::string(zeros.data(), 300000)});
    std::string expected;
    for (const Piece& p : pieces) {
        size_t end = static_cast<size_t>(p.at) + p.bytes.size();
        if (expected.size() < end) expected.resize(end, '\0');
        expected.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
    }
    // Where the file system keeps no holes, only the content is compared.
    bool keepsHoles = cloudtest::keepsHoles(path("root"));
    // The dense run is the control: both files must have the same size and content, and only the
    // second may take less space.
    for (bool holes : {false, true}) {
        std::string name = holes ? "holes" : "dense";
        std::unique_ptr<File> file(mFS.getFile(name));
        std::unique_ptr<FileOutputStream> out(file->getOutputFile());
        // Set before the first write, so that it holds for every piece.
        if (holes) out->leaveHoles();
        for (const Piece& p : pieces) {
            ASSERT_EQ(out->seekp(p.at), 0);
            std::string bytes = p.bytes;
            out->write(&bytes[0], static_cast<int>(bytes.size()));
        }
        struct stat st;
        ASSERT_EQ(fstat(out->flushedFd(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), expected.size()) << name;
        out->close();
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
        EXPECT_TRUE(readFile(path("root/" + name)) == expected) << name;
        ASSERT_EQ(stat(path("root/" + name).c_str(), &st), 0);
        if (holes && keepsHoles) {
            // st_blocks counts units of 512 bytes whatever the file system's block size. With 4
            // KiB blocks the real data needs about six of them: four for the first 13000 bytes,
            // one for "head" and one for "tail".
            EXPECT_LT(st.st_blocks * 512, 64 * 1024);
        }
    }
}

TEST_F(LocalFSTest, LargeOffsets) {
    std::unique_ptr<File> file(mFS.getFile("big"));
    std::unique_ptr<FileOutputStream> out(file->getOutputFile());
    // Past 4 GiB, so an offset cut to 32 bits would show: 5368709123 would become 1073741827.
    const long long far = 5LL * 1024 * 1024 * 1024 + 3;
    if (out->seekp(far) != 0) GTEST_SKIP() << "no large sparse files here";
    char z = 'z';
    // The single byte may be held back until close, so a file system's refusal can come from
    // either call.
    try {
        out->write(&z, 1);
        out->close();
    } catch (const Exception&) {
        GTEST_SKIP() << "no large sparse files here";
    }
    // A fresh File is needed for the size, because the first one was described before the file was
    // made.
    std::unique_ptr<File> again(mFS.getFile("big"));
    EXPECT_EQ(again->getFileInfo().size, static_cast<uint64_t>(far + 1));
    std::unique_ptr<FileInputStream> in(again->getInputFile());
    ASSERT_EQ(in->seekg(far), 0);
    char c = 0;
    EXPECT_EQ(in->read(&c, 1), 1);
    EXPECT_EQ(c, 'z');
}

TEST_F(LocalFSTest, OutputFileIsNeverALink) {
    // Another user plants a link where a restore's work file will go.
    writeFile(path("victim"), "precious");
    ASSERT_EQ(symlink(path("victim").c_str(), path("root/a.txt.tmp").c_str()), 0);
    std::unique_ptr<File> work(mFS.getFile("a.txt.tmp"));
    try {
        // Held by a unique_ptr so that a stream opened against expectation is still released.
        std::unique_ptr<FileOutputStream> out(work->getOutputFile());
        ADD_FAILURE() << "a planted link was opened";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open output file " + path("root/a.txt.tmp"));
    }
    EXPECT_EQ(readFile(path("victim")), "precious");

    // A dangling link is refused alike, and nothing is created at its target.
    ASSERT_EQ(symlink(path("new").c_str(), path("root/b.tmp").c_str()), 0);
    std::unique_ptr<File> dangling(mFS.getFile("b.tmp"));
    // The delete only matters if no exception comes: it then frees the stream that should not
    // exist.
    EXPECT_THROW(delete dangling->getOutputFile(), Exception);
    EXPECT_NE(access(path("new").c_str(), F_OK), 0);

    // A regular file left by an earlier run is replaced by a fresh one.
    writeFile(path("root/c.tmp"), "stale content");
    struct stat before;
    ASSERT_EQ(stat(path("root/c.tmp").c_str(), &before), 0);
    // A second name for the old file's inode. Truncating c.tmp in place would change what this
    // name reads; making a new file leaves "stale content" here.
    ASSERT_EQ(link(path("root/c.tmp").c_str(), path("hardlink").c_str()), 0);
    std::unique_ptr<File> stale(mFS.getFile("c.tmp"));
    std::unique_ptr<FileOutputStream> out(stale->getOutputFile());
    char data[] = "new";
    out->write(data, 3);
    out->close();
    EXPECT_EQ(readFile(path("root/c.tmp")), "new");
    EXPECT_EQ(readFile(path("hardlink")), "stale content");

    // A directory in the way is refused.
    ASSERT_EQ(mkdir(path("root/d.tmp").c_str(), 0755), 0);
    std::unique_ptr<File> dir(mFS.getFile("d.tmp"));
    EXPECT_THROW(delete dir->getOutputFile(), Exception);
}

TEST_F(LocalFSTest, CreateDirModesWhileOtherThreadsCreateFiles) {
    // The umask belongs to the whole process, so a known one is set: files asked for with 0666
    // must come out as 0644 in the other thread.
    mode_t old = umask(022);
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    // Filled by the other thread alone and read only after the join, so it needs no lock; the
    // counter and the stop flag are shared while both run and are atomic.
    std::set<mode_t> fileModes;
    std::thread other([&] {
        // Files made meanwhile must see the process umask, never 0.
        for (int i = 0; i < 1000000 && !stop; ++i) {
            std::string p = path("other" + std::to_string(i % 50));
            int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            struct stat st;
            if (fstat(fd, &st) == 0) {
                fileModes.insert(st.st_mode & 07777);
                ++made;
            }
            close(fd);
            // The 50 names come round again, and O_CREAT applies the mode only to a file it
            // creates, so each one has to be gone before its next turn.
            unlink(p.c_str());
        }
    });
    // The folders are made while the other thread makes files, not before
    // a busy machine has let it start.
    EXPECT_TRUE(waitUntil([&] { return made > 0; }, std::chrono::seconds(30)));
    bool allCreated = true;
    for (int i = 0; i < 200; ++i)
        allCreated &= mFS.createDir("t" + std::to_string(i) + "/a/b/c");
    stop = true;
    other.join();
    // Restores the old umask and, as umask returns the previous value, shows that createDir left
    // 022 in force.
    mode_t now = umask(old);
    EXPECT_EQ(now, 022u);
    EXPECT_TRUE(allCreated);
    EXPECT_EQ(fileModes, (std::set<mode_t>{0644}));
    // Looks at every component, as the folders made on the way must have the exact mode too, not
    // only the last.
    for (int i = 0; i < 200; ++i)
        for (const char* sub : {"", "/a", "/a/b", "/a/b/c"})
            ASSERT_EQ(modeOf(path("root/t" + std::to_string(i) + sub)), 0700u) << i << sub;
}

TEST_F(LocalFSTest, CreateDirCases) {
    ASSERT_EQ(mkdir(path("root/keep").c_str(), 0700), 0);
    EXPECT_TRUE(mFS.createDir("keep"));
    EXPECT_EQ(modeOf(path("root/keep")), 0700u);  // untouched
    // Doubled and trailing slashes count as no component at all.
    EXPECT_TRUE(mFS.createDir("x//y/"));
    EXPECT_EQ(modeOf(path("root/x/y")), 0700u);

    writeFile(path("root/plain"), "");
    LogCapture log(1);
    EXPECT_FALSE(mFS.createDir("plain/sub"));
    // The message names the whole path that was asked for, not the component that stood in the
    // way.
    EXPECT_TRUE(log.contains("Can't create directory \"" + path("root/plain/sub") + "\""));
}

// A folder of the tree replaced by a link (to anywhere) is never created
// through; the root itself may be reached through a link.
TEST_F(LocalFSTest, CreateDirNeverFollowsALinkBelowTheRoot) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("root/out").c_str()), 0);
    ASSERT_TRUE(mFS.createDir("a/b"));
    ASSERT_EQ(symlink("../../outside", path("root/a/b/up").c_str()), 0);
    // This link stays inside the tree and is refused all the same: the rule goes by the entry
    // being a link, not by where it leads.
    ASSERT_EQ(symlink("b", path("root/a/same").c_str()), 0);
    struct Case {
        const char* rel;
        int err;
    };
    // A link gives ELOOP as the last component ("out") as well as on the way; "." and ".." give
    // EINVAL even where the path would end up inside the root.
    for (const Case& c : {Case{"out", ELOOP}, Case{"out/new", ELOOP}, Case{"a/b/up/new", ELOOP},
                          Case{"a/same/new", ELOOP}, Case{"a/../new", EINVAL},
                          Case{"a/./new", EINVAL}}) {
        // Cleared so that a value left by the previous case can't pass for this one's.
        errno = 0;
        EXPECT_FALSE(mFS.createDir(c.rel)) << c.rel;
        EXPECT_EQ(errno, c.err) << c.rel;
    }
    EXPECT_FALSE(mFS.createDir("../new"));
    // rmdir removes only an empty folder, so its success proves that nothing was made in there.
    EXPECT_EQ(rmdir(path("outside").c_str()), 0) << "something was made outside";

    ASSERT_EQ(symlink(path("root").c_str(), path("linked-root").c_str()), 0);
    LocalFS linked(path("linked-root"));
    EXPECT_TRUE(linked.createDir("c/d"));
    EXPECT_EQ(FSUtils::getFileType(path("root/c/d").c_str()), FSUtils::FT_DIR);
}

// What a scan saw as a file may be something else by the time it is read:
// a link is not followed, a FIFO is not waited on.
TEST_F(LocalFSTest, InputFileIsOnlyEverARegularFile) {
    writeFile(path("outside-secret"), "secret");
    ASSERT_EQ(symlink(path("outside-secret").c_str(), path("root/link").c_str()), 0);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(path("root/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(mFS.createDir("dir"));
    writeFile(path("root/plain"), "plain");
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    writeFile(path("elsewhere/plain"), "elsewhere");
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("root/swapped").c_str()), 0);
    // In "swapped/plain" the last name is a regular file and the link sits above it, so a check of
    // the last component alone would open it.
    for (const char* rel : {"link", "fifo", "dir", "missing", "swapped/plain"}) {
        std::unique_ptr<File> f(mFS.getFile(rel));
        errno = 0;
        std::unique_ptr<FileInputStream> in(f->getInputFile());
        EXPECT_EQ(in, nullptr) << rel;
        EXPECT_NE(errno, 0) << rel;
    }
    std::unique_ptr<File> plain(mFS.getFile("plain"));
    std::unique_ptr<FileInputStream> in(plain->getInputFile());
    ASSERT_NE(in, nullptr);
    char buf[16];
    // Five bytes are "plain"; the file of the same name in the other folder holds nine.
    EXPECT_EQ(in->read(buf, sizeof(buf)), 5);
}

TEST_F(LocalFSTest, Listings) {
    std::unique_ptr<LocalFilesIterator> empty(mFS.list());
    EXPECT_EQ(empty->next(), nullptr);
    // Asking again after the end must stay at the end.
    EXPECT_EQ(empty->next(), nullptr);

    writeFile(path("root/a"), "1");
    ASSERT_TRUE(mFS.createDir("x/deeper"));
    writeFile(path("root/x/b"), "22");
    std::set<std::string> names;
    std::unique_ptr<LocalFilesIterator> top(mFS.list());
    // The pointer is to the iterator's one File, refilled by each next(), so the names are copied
    // out before going on. The set makes the check independent of the folder's order.
    for (File* f = top->next(); f && names.size() < 10; f = top->next())
        names.insert(f->getRelFileName() + ":" + f->getFileName());
    // "x/deeper" is absent: a listing covers one level and doesn't descend.
    EXPECT_EQ(names, (std::set<std::string>{"a:a", "x:x"}));

    names.clear();
    std::unique_ptr<LocalFilesIterator> sub(mFS.list("x"));
    for (File* f = sub->next(); f && names.size() < 10; f = sub->next()) {
        names.insert(f->getRelFileName() + ":" + f->getFileName());
        if (f->getFileName() == "b") {
            EXPECT_EQ(f->getFileInfo().size, 2u);
        }
        if (f->getFileName() == "deeper") {
            EXPECT_EQ(f->getFileInfo().type, FSUtils::FT_DIR);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"x/b:b", "x/deeper:deeper"}));

    // Making the iterator does not fail; the folder is opened at the first next(), and the
    // exception comes from there.
    std::unique_ptr<LocalFilesIterator> none(mFS.list("missing"));
    try {
        none->next();
        ADD_FAILURE() << "listed a missing directory";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open dir: No such file or directory (errno 2)");
    }

    // Abandoned half-way: the cursor is released with the iterator.
    std::unique_ptr<LocalFilesIterator> half(mFS.list());
    EXPECT_NE(half->next(), nullptr);
}

TEST_F(LocalFSTest, TimesOfFilesAndLinks) {
    ManualClock clock(1700000000);
    ScopedClock scoped(&clock);
    writeFile(path("root/f"), "x");
    ASSERT_EQ(symlink("f", path("root/l").c_str()), 0);
    std::unique_ptr<File> f(mFS.getFile("f"));
    std::unique_ptr<File> l(mFS.getFile("l"));
    f->setFileTime(1000000000, FSUtils::FT_FILE);
    l->setFileTime(1100000000, FSUtils::FT_SYMLINK);
    struct stat st;
    ASSERT_EQ(lstat(path("root/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // The access time comes from the clock installed above, not from the system's, which makes it
    // exact.
    EXPECT_EQ(st.st_atime, 1700000000);
    ASSERT_EQ(lstat(path("root/l").c_str(), &st), 0);
    // The link's time was set after the file's, and the file still had its own above, so the call
    // did not go through to the target.
    EXPECT_EQ(st.st_mtime, 1100000000);
}

TEST_F(LocalFSTest, OwnerBeforeModeKeepsSetIdBits) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    writeFile(path("root/tool"), "#!/bin/sh\n");
    std::unique_ptr<File> f(mFS.getFile("tool"));
    // A change of owner clears the set-id bits of an executable file, so with the mode set first
    // 04755 would end as 0755.
    f->setFilePermissions(tFileAttributes{04755, 1234, 2345});
    struct stat st;
    ASSERT_EQ(stat(path("root/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);

    ASSERT_EQ(mkdir(path("root/shared").c_str(), 0755), 0);
    std::unique_ptr<File> d(mFS.getFile("shared"));
    d->setFilePermissions(tFileAttributes{02775, 1234, 2345});
    EXPECT_EQ(modeOf(path("root/shared")), 02775u);

    // A link in the file's place hands nobody its target.
    writeFile(path("victim"), "x");
    // An explicit mode, so the later comparison does not depend on the umask.
    chmod(path("victim").c_str(), 0600);
    ASSERT_EQ(symlink(path("victim").c_str(), path("root/swapped").c_str()), 0);
    std::unique_ptr<File> s(mFS.getFile("swapped"));
    s->setFilePermissions(tFileAttributes{04777, 1234, 2345});
    ASSERT_EQ(stat(path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The test runs as root here, so an untouched file still belongs to user 0.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace

namespace stamps {

// Takes the status-change time of the entry itself, a link included; a missing entry gives zero,
// earlier than any real one.
struct timespec ctimeOf(const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return {0, 0};
    return st.st_ctim;
}

// Strictly later: the nanoseconds decide only when the seconds are equal, so 5 s + 0 ns is after 4
// s + 9 ns, and equal times are not after each other.
bool after(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Until the volume's status-change clock has moved past that of p (its
// ticks may be coarse): a probe's status is changed until its time shows it.
bool awaitChangeClockPast(const std::string& p, const std::string& probe) {
    const struct timespec was = ctimeOf(p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The probe must lie on the same volume as p, since it is that volume's clock that is watched.
    if (!writeFile(probe, "")) return false;
    // Flips between 0600 and 0640, so each chmod is a real change that makes the file system
    // record a new time. Gives up after ten seconds on the steady clock, which setting the system
    // time doesn't move.
    for (mode_t mode = 0600; std::chrono::steady_clock::now() < deadline; mode ^= 0040) {
        if (chmod(probe.c_str(), mode) != 0) return false;
        if (after(ctimeOf(probe), was)) return true;
    }
    return false;
}

// Sets access and modification time to one fixed moment. The status-change time can't be set this
// way; the call itself moves it to now, which is what the stamp can then show.
void putTimeBack(const std::string& p) {
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace stamps

// A file's change stamp moves with every change to it, those that keep its
// size and modification time included; its description through the listing
// (what a scan reads) and by its path agree; a folder has none.
TEST_F(LocalFSTest, ChangeStampMovesWithChangesThatKeepSizeAndTime) {
    const std::string f = path("root/f");
    ASSERT_TRUE(writeFile(f, "aaaa"));
    // Gives the file the same fixed time that the changes below put back, so its modification time
    // is equal before and after each.
    stamps::putTimeBack(f);
    ASSERT_EQ(mkdir(path("root/d").c_str(), 0755), 0);
    auto listed = [&](const std::string& name) {
        std::unique_ptr<LocalFS::FilesIterator> it(mFS.list());
        EXPECT_TRUE(it->open());
        for (File* e = it->next(); e != nullptr; e = it->next())
            if (e->getFileName() == name) return e->getChangeStamp();
        // Differs from the empty stamp of a folder, so a folder missing from the listing can't
        // pass as one without a stamp.
        return std::string("(not listed)");
    };
    auto byPath = [&](const std::string& name) { return std::unique_ptr<File>(mFS.getFile(name)); };
    EXPECT_EQ(byPath("d")->getChangeStamp(), "");
    EXPECT_EQ(listed("d"), "");

    struct Case {
        const char* what;
        std::function<bool()> change;
        bool moves;
    };
    const Case cases[] = {
        {"nothing done", [] { return true; }, false},
        {"rewritten in place, its time put back",
         [&] {
             // Opened without truncation: "bb" at offset 1 turns "aaaa" into "abba", the same four
             // bytes long and with the same inode, so only the status-change time gives it away.
             int fd = open(f.c_str(), O_WRONLY);
             bool ok = fd >= 0 && pwrite(fd, "bb", 2, 1) == 2;
             if (fd >= 0) close(fd);
             stamps::putTimeBack(f);
             return ok;
         },
         true},
        {"replaced by a rename, size and time the same",
         [&] {
             const std::string g = path("root/g");
             bool ok = writeFile(g, "cccc");
             // Put back before the rename, so the file arrives under the old name with size and
             // time already matching; its inode is another one.
             stamps::putTimeBack(g);
             return ok && rename(g.c_str(), f.c_str()) == 0;
         },
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Read anew for each case, as the cases work on the same file one after the other.
        const std::string before = byPath("f")->getChangeStamp();
        const FSUtils::FileInfo info = byPath("f")->getFileInfo();
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(listed("f"), before);
        // Without this wait a change could fall into the same clock tick as the previous one and
        // leave the time equal. The probe lies beside the root, so the listing never sees it.
        ASSERT_TRUE(stamps::awaitChangeClockPast(f, path("probe")));
        ASSERT_TRUE(k.change());
        std::unique_ptr<File> now = byPath("f");
        EXPECT_EQ(now->getFileInfo().size, info.size);
        EXPECT_EQ(now->getFileInfo().modifiedTime, info.modifiedTime);
        // The first case expects equality although time has passed: waiting alone must not move
        // the stamp.
        EXPECT_EQ(now->getChangeStamp() != before, k.moves) << before << " / " << now->getChangeStamp();
        EXPECT_EQ(listed("f"), now->getChangeStamp());
    }
}

// On a volume that numbers its inodes anew at each mount (exFAT through
// FUSE, as the appliance's USB disks are) the stamp leaves the inode number
// out, so a remount reads no file again; elsewhere it holds it.
TEST(LocalFSStampTest, AVolumeThatNumbersItsInodesAnewStampsTheChangeTimeAlone) {
    TempDir dir("stamps");
    const std::string exfat = dir.makeDir("exfat"), plain = dir.makeDir("plain");
    cloudtest::LoopDisk disk(dir.file("exfat.img"), exfat, 16, cloudtest::LoopDisk::EXFAT);
    if (!disk.mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here (needs root and exfat-fuse)";
    for (const std::string& folder : {exfat, plain}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(writeFile(folder + "/f", "x"));
        struct stat st;
        ASSERT_EQ(lstat((folder + "/f").c_str(), &st), 0);
        // One LocalFS per folder, because whether a volume keeps its inode numbers is asked once
        // and then remembered.
        LocalFS fs(folder);
        std::unique_ptr<File> f(fs.getFile("f"));
        // The colon belongs to the comparison: without it inode 12 would also match a stamp that
        // begins with 123.
        const std::string inode = std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":";
        const std::string stamp = f->getChangeStamp();
        // Tests for a prefix, with the folder deciding the expected answer: the real inode number
        // must lead the stamp on the plain volume and must not on the exFAT one, where "0:" stands
        // in its place.
        EXPECT_EQ(stamp.compare(0, inode.size(), inode) == 0, folder == plain) << stamp;
        EXPECT_EQ(stamp.compare(0, 2, "0:") == 0, folder == exfat) << stamp;
    }
}
