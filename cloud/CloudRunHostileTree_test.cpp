// Backups of shares that hold what a backup must not read or can't read
// (FIFOs, sockets, devices, unreadable files and folders, link loops) and
// names and depths at the edges, against the test portal: the run goes on,
// each such entry is passed over or skipped with its reason, nothing blocks,
// and what was stored restores byte for byte.

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cloud/ChunkStream.h"
#include "cloud/ReadWindow.h"
#include "cloud/tests/CloudRunFixture.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

const uid_t kNobody = 65534;

// The calling thread reads and writes files as an ordinary user (root
// would read an unreadable file anyway); the engine runs on this thread.
// Nothing to do when the test isn't root.
class ActAsNobody {
public:
    explicit ActAsNobody(const std::string& tree) : mRoot(geteuid() == 0) {
        if (!mRoot) return;
        EXPECT_TRUE(chownTree(tree, kNobody, kNobody));
        setfsgid(kNobody);
        setfsuid(kNobody);
    }
    ~ActAsNobody() {
        if (!mRoot) return;
        setfsuid(0);
        setfsgid(0);
    }
    ActAsNobody(const ActAsNobody&) = delete;
    ActAsNobody& operator=(const ActAsNobody&) = delete;

private:
    bool mRoot;
};

void makeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(a.sun_path));
    memcpy(a.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
}

class HostileTreeTest : public CloudRunFixture {
protected:
    void wipe(const std::string& share) {
        std::string why;
        ASSERT_TRUE(removeTree(sharePath(share), &why)) << why;
        mkdir(sharePath(share).c_str(), 0700);
    }
    // A backup that reads the tree as an ordinary user.
    RunResult backupAsNobody(RunProgress& prog) {
        ActAsNobody nobody(storage);
        return backup(prog);
    }
    std::string endedText(const RunProgress& prog) {
        std::string out;
        for (const RunProgress::Ended& e : prog.ended) {
            out += std::to_string(e.status) + " " + e.path + "/" + e.name + " " + e.msg + "\n";
        }
        return out;
    }
};

// Every kind of entry that is no file, folder or link is passed over; an
// unreadable file is skipped with its errno; links, loops among them, are
// stored as links and never followed; odd and longest names come back.
TEST_F(HostileTreeTest, SpecialAndUnreadableEntriesAndOddNames) {
    const std::string docs = sharePath("docs");
    // The socket's path must fit its address: a short root of its own.
    ASSERT_TRUE(writeFile(docs + "/plain.txt", "plain"));
    ASSERT_EQ(mkfifo((docs + "/fifo").c_str(), 0644), 0);
    TempDir shortDir("s");
    makeSocket(shortDir.path() + "/sock");
    ASSERT_EQ(rename((shortDir.path() + "/sock").c_str(), (docs + "/sock").c_str()), 0);
    bool devices = mknod((docs + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_EQ(symlink("loop-b", (docs + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (docs + "/loop-b").c_str()), 0);
    ASSERT_EQ(symlink("self", (docs + "/self").c_str()), 0);
    mkdir((docs + "/sub").c_str(), 0755);
    ASSERT_EQ(symlink("..", (docs + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (docs + "/sub/here").c_str()), 0);
    const std::string longest(251, 'n');
    for (const std::string& name :
         {std::string("new\nline.txt"), std::string("bad-\xff\xfe-utf8"),
          std::string("tab\there"), std::string(" lead and trail "), longest + ".txt"}) {
        ASSERT_TRUE(writeFile(docs + "/sub/" + name, "odd " + name)) << name;
    }
    ASSERT_EQ(mkdir((docs + "/" + longest + "-dir").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(docs + "/" + longest + "-dir/" + longest + ".bin",
                          cloudtest::randomBytes(100000, 5)));
    ASSERT_TRUE(writeFile(docs + "/locked.txt", "locked"));
    chmod((docs + "/locked.txt").c_str(), 0);

    startDevice();
    pinTimes();
    RunProgress prog;
    RunResult r;
    // The user must reach the storage folder.
    chmod(root.path().c_str(), 0711);
    {
        ActAsNobody nobody(storage);
        r = backup(prog);
    }
    TempDir reference("reference");
    runCommand("cp -a '" + docs + "' '" + reference.path() + "/'");
    EXPECT_EQ(r.status, 0) << endedText(prog);
    EXPECT_EQ(r.failed, 0) << endedText(prog);
    EXPECT_EQ(r.skipped, 1) << endedText(prog);
    EXPECT_EQ(prog.endedWith(4), 1);
    for (const RunProgress::Ended& e : prog.ended) {
        if (e.status == 4) {
            EXPECT_EQ(e.name, "locked.txt");
            EXPECT_EQ(e.msg, "Failed to open file: Permission denied (errno 13)");
        }
    }
    for (const char* passed : {"docs/fifo", "docs/sock", "docs/null", "docs/locked.txt"}) {
        EXPECT_FALSE(inCloud(passed)) << passed;
    }
    EXPECT_TRUE(inCloud("docs/loop-a"));
    EXPECT_TRUE(inCloud("docs/sub/new\nline.txt"));

    // What was stored comes back as it was; what was passed over doesn't.
    for (const char* gone : {"fifo", "sock", "null", "locked.txt"}) {
        unlink((reference.path() + "/docs/" + gone).c_str());
    }
    runCommand("touch -d @1600000000 '" + reference.path() + "/docs'");
    wipe("docs");
    // The restore runs as root, as the daemon does: its cache folders are
    // root's again (another user's would keep their share out of it).
    runCommand("chown -R 0:0 '" + storage + "'/*/.zylor");
    RunProgress back;
    RunResult restored = restore(back, r.snapshot);
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.failed, 0) << endedText(back);
    EXPECT_EQ(diffTrees(reference.path() + "/docs", docs), "rc=0");
    EXPECT_EQ(describeTree(docs), describeTree(reference.path() + "/docs"));
    if (!devices) std::cout << "no device node could be made: left out\n";
}

// A folder the backup can't read costs its own entries, not the backup:
// it is reported skipped with its errno, and the rest is stored.
TEST_F(HostileTreeTest, UnreadableFolderIsSkippedAndTheRestIsStored) {
    const std::string docs = sharePath("docs");
    ASSERT_TRUE(writeFile(docs + "/plain.txt", "plain"));
    ASSERT_EQ(mkdir((docs + "/closed").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(docs + "/closed/inside.txt", "inside"));
    ASSERT_EQ(mkdir((docs + "/open").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(docs + "/open/after.txt", "after"));
    chmod((docs + "/closed").c_str(), 0);
    startDevice();
    pinTimes();
    chmod(root.path().c_str(), 0711);
    RunProgress prog;
    RunResult r = backupAsNobody(prog);
    chmod((docs + "/closed").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << endedText(prog);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.skipped, 1) << endedText(prog);
    ASSERT_EQ(prog.endedWith(4), 1) << endedText(prog);
    EXPECT_EQ(prog.ended.front().name, "closed");
    EXPECT_EQ(prog.ended.front().path, "docs");
    EXPECT_EQ(prog.ended.front().msg, "Failed to open dir: Permission denied (errno 13)");
    EXPECT_TRUE(inCloud("docs/plain.txt"));
    EXPECT_TRUE(inCloud("docs/open/after.txt"));
    EXPECT_FALSE(inCloud("docs/closed/inside.txt"));

    // Readable again: the next backup takes what it missed.
    RunProgress next;
    RunResult again = backup(next);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.skipped, 0);
    EXPECT_TRUE(inCloud("docs/closed/inside.txt"));
}

// What the snapshot holds below a folder the scan can no longer list, or
// in one whose entries it can list but not describe, stays in the next
// snapshot: each such entry is skipped with its errno, no deletion goes,
// and nothing of it is sent again.
TEST_F(HostileTreeTest, WhatTheScanCannotReadStaysInTheSnapshot) {
    const std::string docs = sharePath("docs");
    ASSERT_TRUE(writeFile(docs + "/plain.txt", "plain"));
    ASSERT_EQ(mkdir((docs + "/closed").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((docs + "/closed/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(docs + "/closed/inside.txt", "inside"));
    ASSERT_TRUE(writeFile(docs + "/closed/deeper/down.txt", "down"));
    ASSERT_EQ(mkdir((docs + "/blind").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((docs + "/blind/sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(docs + "/blind/seen.txt", "seen"));
    ASSERT_TRUE(writeFile(docs + "/blind/sub/low.txt", "low"));
    const std::vector<std::string> held = {"docs/closed/inside.txt", "docs/closed/deeper",
                                           "docs/closed/deeper/down.txt", "docs/blind/seen.txt",
                                           "docs/blind/sub", "docs/blind/sub/low.txt"};
    startDevice();
    pinTimes();
    chmod(root.path().c_str(), 0711);
    RunProgress made;
    RunResult first = backupAsNobody(made);
    ASSERT_EQ(first.status, 0) << endedText(made);
    ASSERT_EQ(first.skipped, 0) << endedText(made);
    for (const std::string& name : held) ASSERT_TRUE(inCloud(name)) << name;

    // Not to be listed; listed, but its entries not to be described.
    chmod((docs + "/closed").c_str(), 0);
    chmod((docs + "/blind").c_str(), 0644);
    clearSeen();
    RunProgress prog;
    RunResult r = backupAsNobody(prog);
    chmod((docs + "/closed").c_str(), 0755);
    chmod((docs + "/blind").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << endedText(prog);
    EXPECT_EQ(r.failed, 0) << endedText(prog);
    EXPECT_EQ(r.skipped, 3) << endedText(prog);
    EXPECT_EQ(prog.endedWith(4), 3) << endedText(prog);
    EXPECT_EQ(count(190), 0) << "no deletion for what could not be read";
    for (const std::string& name : held) EXPECT_TRUE(inCloud(name)) << name;
    EXPECT_TRUE(inCloud("docs/plain.txt"));

    // Readable again: nothing was lost, nothing is sent but the folders'
    // own modes, nothing deleted.
    clearSeen();
    RunProgress next;
    RunResult again = backup(next);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.skipped, 0) << endedText(next);
    EXPECT_EQ(count(190), 0);
    for (const std::string& name : held) EXPECT_TRUE(inCloud(name)) << name;
    EXPECT_EQ(count(30), 0) << "no file content went again";
}

// Entries past the longest path can't even be described: each is reported
// skipped with its errno, everything above them is stored, and a restore
// brings the stored part back.
TEST_F(HostileTreeTest, PathsDeeperThanTheLongestAreSkipped) {
    const std::string docs = sharePath("docs");
    startDevice();
    ASSERT_TRUE(writeFile(docs + "/plain.txt", "plain"));
    // Made one folder at a time, relative to the last: 24 levels of 200
    // characters are about 4,800, past PATH_MAX.
    ASSERT_EQ(mkdir((docs + "/deep").c_str(), 0755), 0);
    int dir = open((docs + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const std::string level(200, 'd');
    std::string reachable = "docs/deep";
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(mkdirat(dir, level.c_str(), 0755), 0);
        int next = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
        if (storage.size() + reachable.size() + 2 * level.size() + 2 < PATH_MAX)
            reachable += "/" + level;
    }
    int leaf = openat(dir, "bottom.txt", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(write(leaf, "bottom", 6), 6);
    close(leaf);
    close(dir);

    RunProgress prog;
    RunResult r = backup(prog);
    EXPECT_EQ(r.status, 0) << endedText(prog);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.skipped, 1) << endedText(prog);
    ASSERT_EQ(prog.endedWith(4), 1) << endedText(prog);
    EXPECT_EQ(prog.ended.front().msg, "Failed to read file info: File name too long (errno 36)");
    EXPECT_TRUE(inCloud("docs/plain.txt"));
    EXPECT_TRUE(inCloud(reachable));
    runCommand("rm -rf '" + docs + "/deep'");

    RunProgress back;
    RunResult restored = restore(back, r.snapshot);
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.failed, 0);
    EXPECT_EQ(readFile(docs + "/plain.txt"), "plain");
    EXPECT_EQ(FSUtils::getFileType((storage + "/" + reachable).c_str()), FSUtils::FT_DIR);
    runCommand("rm -rf '" + docs + "/deep'");
}

// A file that changes while the backup reads it: the progress reports of
// the run are the seam, so each change happens at a known step. What is
// stored is a whole version of the file (and restores byte for byte), or
// the file is skipped with its reason; a FIFO or a link swapped in is never
// opened through, so nothing blocks and nothing outside is read. None has a
// stored version: one that changed while read is read once more, and stored
// whole as it is then.
TEST_F(HostileTreeTest, FilesThatChangeWhileTheyAreRead) {
    const std::string docs = sharePath("docs");
    const std::string outside = root.write("outside-secret", "secret");
    enum When { BEFORE_OPEN, WHILE_CHUNKED, WHILE_SENT };
    // A file is stored (as one whole version it had) or skipped with its
    // reason; some changes allow only one of the two.
    struct Case {
        const char* name;
        When when;
        std::function<void(const std::string& path)> change;
        bool mayStore;
        const char* skipReason;  // "" when it must be stored
    };
    const std::string first = cloudtest::randomBytes(1536 * 1024, 41);
    auto replaceWith = [](const std::string& path, const std::string& data) {
        ASSERT_TRUE(writeFile(path + ".new", data));
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    };
    auto append = [](const std::string& p) {
        int fd = open(p.c_str(), O_WRONLY | O_APPEND);
        std::string more = cloudtest::randomBytes(300000, 42);
        EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fd);
    };
    // Grown since the scan: the listing's size and the content's would differ.
    std::vector<Case> cases = {
        {"grows", WHILE_CHUNKED, append, true, "File changed during processing"},
        {"grows-first", BEFORE_OPEN, append, true, "File changed during processing"},
        {"shrinks", WHILE_SENT,
         [](const std::string& p) { EXPECT_EQ(truncate(p.c_str(), 1000), 0); }, true,
         "File changed during processing"},
        {"replaced", WHILE_SENT, [&](const std::string& p) { replaceWith(p, "another file"); },
         true, ""},
        {"vanishes", WHILE_SENT, [](const std::string& p) { EXPECT_EQ(unlink(p.c_str()), 0); },
         true, ""},
        {"vanishes-first", BEFORE_OPEN,
         [](const std::string& p) { EXPECT_EQ(unlink(p.c_str()), 0); }, false,
         "Failed to open file: No such file or directory (errno 2)"},
        {"fifo-first", BEFORE_OPEN,
         [](const std::string& p) {
             EXPECT_EQ(unlink(p.c_str()), 0);
             EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
         },
         false, "Failed to open file: Invalid argument (errno 22)"},
        {"link-first", BEFORE_OPEN,
         [&](const std::string& p) {
             EXPECT_EQ(unlink(p.c_str()), 0);
             EXPECT_EQ(symlink(outside.c_str(), p.c_str()), 0);
         },
         false, "Failed to open file: Too many levels of symbolic links (errno 40)"},
    };

    // Fires the case's change once, at its step.
    struct Changing : RunProgress {
        When when = BEFORE_OPEN;
        std::function<void()> change;
        void fire(When at) {
            if (change && at == when) {
                change();
                change = nullptr;
            }
        }
        int updateChanged(const std::string& text, int files, long long bytes) override {
            fire(BEFORE_OPEN);
            return RunProgress::updateChanged(text, files, bytes);
        }
        int updateTransferred(const std::string& text, int files, long long covered,
                              long long sent) override {
            if (files == 0) fire(covered > 0 ? WHILE_SENT : WHILE_CHUNKED);
            return RunProgress::updateTransferred(text, files, covered, sent);
        }
    };

    startDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = docs + "/" + c.name;
        ASSERT_TRUE(writeFile(path, first));
        Changing prog;
        prog.when = c.when;
        prog.change = [&] { c.change(path); };
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(prog.change, nullptr) << "the change never happened";
        ASSERT_EQ(prog.ended.size(), 1u);
        const RunProgress::Ended& e = prog.ended[0];
        bool stored = e.status == 0;
        EXPECT_EQ(inCloud(std::string("docs/") + c.name), stored);
        if (!stored) {
            EXPECT_FALSE(c.skipReason[0] == '\0') << "must be stored: " << e.msg;
            EXPECT_EQ(e.status, 4);
            EXPECT_EQ(e.msg, c.skipReason);
            EXPECT_EQ(r.skipped, 1);
            unlink(path.c_str());
            continue;
        }
        EXPECT_TRUE(c.mayStore);
        EXPECT_EQ(e.msg, "");
        // Restored as one whole version: the first, or what it holds now.
        std::string now = readFile(path);
        unlink(path.c_str());
        RunProgress back;
        RunResult restored = restore(back, r.snapshot);
        EXPECT_EQ(restored.failed, 0);
        std::string got = readFile(path);
        EXPECT_TRUE(got == first || got == now) << got.size() << " bytes";
        // Gone before the next case, so its backup sends that case alone.
        unlink(path.c_str());
    }
}

// A log appended to between the scan and its read is skipped as changed,
// and the snapshot keeps the version stored before; the next backup, with
// the file at rest, stores the grown one.
TEST_F(HostileTreeTest, AppendedFileKeepsItsOldVersion) {
    const std::string log = sharePath("docs") + "/app.log";
    const std::string first = cloudtest::randomBytes(200000, 51);
    ASSERT_TRUE(writeFile(log, first));
    startDevice();
    RunProgress made;
    ASSERT_EQ(backup(made).status, 0);

    struct Appending : RunProgress {
        std::string path;
        bool done = false;
        int updateChanged(const std::string& text, int files, long long bytes) override {
            if (!done) {
                done = true;
                std::ofstream(path, std::ios::app) << "one more line\n";
            }
            return RunProgress::updateChanged(text, files, bytes);
        }
    };
    std::ofstream(log, std::ios::app) << "a line\n";
    Appending prog;
    prog.path = log;
    RunResult r = backup(prog);
    EXPECT_TRUE(prog.done);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.skipped, 1) << endedText(prog);
    ASSERT_EQ(prog.ended.size(), 1u) << endedText(prog);
    EXPECT_EQ(prog.ended[0].status, 4);
    EXPECT_EQ(prog.ended[0].msg, "File changed during processing");
    const std::string grown = readFile(log);

    unlink(log.c_str());
    RunProgress back;
    EXPECT_EQ(restore(back, r.snapshot).failed, 0);
    EXPECT_EQ(readFile(log), first) << "the old version is kept";

    ASSERT_TRUE(writeFile(log, grown));
    RunProgress next;
    RunResult stored = backup(next);
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.skipped, 0) << endedText(next);
    unlink(log.c_str());
    RunProgress again;
    EXPECT_EQ(restore(again, stored.snapshot).failed, 0);
    EXPECT_EQ(readFile(log), grown);
}

// A log appended to while it is read (at progress reports of its upload)
// that no snapshot holds yet: the first read is skipped, the second stores
// what it read, to the size the log had when opened, in maps of at most
// 8 MiB whose bytes are held, never read again. Appended to within that
// read too, it carries the warning and restores as a whole beginning of
// the log; quiet then, it is stored whole without one, also where its times
// are too coarse to tell and it is read a third time.
TEST_F(HostileTreeTest, FileAppendedToWhileReadIsStoredAsReadWhenNeverStored) {
    struct Case {
        const char* name;
        size_t size;
        bool everyRead;     // appended at every report, or at the first only
        long long coarse;   // the volume's time granularity, ns
        bool warned;
    };
    // The big cases span several maps: a map of few chunks stands in for
    // one of 8 MiB, so that they need no file of that size.
    const Case cases[] = {
        {"busy", 600000, true, 0, true},
        {"busy-big", 1 << 20, true, 0, true},
        {"quiet-coarse-big", 1 << 20, false, 2000000000LL, false},
    };
    struct Appending : RunProgress {
        std::string path;
        bool everyRead = true;
        int lines = 0;
        int updateTransferred(const std::string& text, int files, long long covered,
                              long long sent) override {
            if (files == 0 && (everyRead || lines == 0)) {
                std::ofstream(path, std::ios::app) << "line " << ++lines << "\n";
            }
            return RunProgress::updateTransferred(text, files, covered, sent);
        }
    };
    static long long sCoarse = 0;
    startDevice();
    sync->setChunksPerMap(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = sharePath("docs") + "/" + c.name + ".log";
        const std::string first = cloudtest::randomBytes(c.size, 52);
        ASSERT_TRUE(writeFile(log, first));
        sCoarse = c.coarse;
        ReadWindow::setGranularityProbe(c.coarse > 0 ? +[](int, const struct stat64&) -> long long { return sCoarse; } : nullptr);
        Appending prog;
        prog.path = log;
        prog.everyRead = c.everyRead;
        RunResult r = backup(prog);
        ReadWindow::setGranularityProbe(nullptr);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.skipped, 0) << endedText(prog);
        EXPECT_GE(prog.lines, c.everyRead ? 2 : 1);
        ASSERT_EQ(prog.ended.size(), 1u) << endedText(prog);
        EXPECT_EQ(prog.ended[0].status, 0);
        EXPECT_EQ(prog.ended[0].msg, c.warned ? FileSync::kStoredWhileWritten : "");
        const std::string now = readFile(log);

        unlink(log.c_str());
        RunProgress back;
        EXPECT_EQ(restore(back, r.snapshot).failed, 0);
        const std::string got = readFile(log);
        EXPECT_GT(got.size(), first.size());
        if (c.warned) EXPECT_LT(got.size(), now.size());
        else EXPECT_EQ(got.size(), now.size());
        EXPECT_TRUE(now.compare(0, got.size(), got) == 0) << "not a beginning of the log";
        unlink(log.c_str());
    }
}

// A file rewritten in place while it is read, keeping its size: its head
// was read before the rewrite and is already in the cloud from the last
// backup, so only its new tail would travel. It is skipped as changed and
// the snapshot keeps the version stored before, never a mix of the two.
// The chunker's first report is the gate: the rewrite comes while the file
// is only partly read.
TEST_F(HostileTreeTest, FileRewrittenInPlaceWhileReadKeepsItsOldVersion) {
    // Small chunks, so that the chunker reports well before the file's end.
    struct SmallChunks {
        int32_t was = gChunkStreamBoundaryMask.exchange(0x3FF);
        ~SmallChunks() { gChunkStreamBoundaryMask = was; }
    } smallChunks;
    const std::string path = sharePath("docs") + "/image";
    const std::string first = cloudtest::randomBytes(1536 * 1024, 71);
    ASSERT_TRUE(writeFile(path, first));
    startDevice();
    RunProgress made;
    ASSERT_EQ(backup(made).status, 0);

    std::string second = first;
    const std::string other = cloudtest::randomBytes(4096, 72);
    second.replace(0, other.size(), other);
    second.replace(second.size() - other.size(), other.size(), other);
    // Seen as changed by the scan, by its time.
    timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct Rewriting : RunProgress {
        std::function<void()> rewrite;
        int updateTransferred(const std::string& text, int files, long long covered,
                              long long sent) override {
            if (rewrite && files == 0 && covered == 0) {
                rewrite();
                rewrite = nullptr;
            }
            return RunProgress::updateTransferred(text, files, covered, sent);
        }
    };
    Rewriting prog;
    prog.rewrite = [&] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
        close(fd);
    };
    RunResult r = backup(prog);
    EXPECT_EQ(prog.rewrite, nullptr) << "the rewrite never happened";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.skipped, 1) << endedText(prog);
    ASSERT_EQ(prog.ended.size(), 1u) << endedText(prog);
    EXPECT_EQ(prog.ended[0].status, 4);
    EXPECT_EQ(prog.ended[0].msg, "File changed during processing");

    unlink(path.c_str());
    RunProgress back;
    EXPECT_EQ(restore(back, r.snapshot).failed, 0);
    EXPECT_TRUE(readFile(path) == first) << "the old version is kept";
}

// The descriptor this process holds on the folder path; -1 when none.
int descriptorOf(const std::string& path) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    for (int i = 0; i < 100000 && found < 0; ++i) {
        dirent* e = readdir(fds);
        if (e == nullptr) break;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target));
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = atoi(e->d_name);
    }
    closedir(fds);
    return found;
}

// At each total of the scan, once folder is being listed: its descriptor
// is made a file's (file), so the next read of the listing fails. cut
// tells whether it was done.
std::function<void()> cutListingOf(const std::string& folder, const std::string& file, bool& cut) {
    cut = false;
    return [folder, file, &cut] {
        int fd = cut ? -1 : descriptorOf(folder);
        if (fd < 0) return;
        int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        cut = other >= 0 && dup2(other, fd) == fd;
        if (other >= 0) close(other);
    };
}

// A folder whose listing fails part-way (here its descriptor turns into a
// file's, so the next read of it fails as a failing disk's would) is
// reported and skipped, and the scan goes on: what the cache holds below
// it, listed or not, stays in the snapshot and no deletion is handed out
// for it, while a file gone elsewhere still is.
TEST_F(HostileTreeTest, AListingThatFailsPartWayKeepsTheFolder) {
    const std::string docs = sharePath("docs");
    const std::string big = docs + "/big";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    // Long names, so that a read of the folder brings only part of it.
    const int kEntries = 1500;
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(writeFile(big + "/" + std::to_string(i) + "-" + std::string(100, 'n'), "")) << i;
    }
    ASSERT_TRUE(writeFile(docs + "/gone.txt", "gone"));
    startDevice();
    auto scan = [&](const char* id, RunProgress& prog, int& skipped) {
        CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), cloudtest::dirEntry(true),
                           cloudtest::dirEntry(false), nullptr, false);
        t.setTransactionID(id);
        int rc = t.updateCacheFromFS(&prog, true);
        skipped = t.getScanSkipped();
        return rc;
    };
    RunProgress first;
    int skipped = -1;
    ASSERT_EQ(scan("1600000000000", first, skipped), 0);
    ASSERT_EQ(skipped, 0);
    // All of it in the cloud, as a backup would leave it.
    cacheQuery("docs", "UPDATE files SET cloudmd5=localmd5, cloudfiletype=localfiletype, "
                       "cloudfileattr=localfileattr, cloudfilesize=localfilesize;");
    ASSERT_EQ(cacheQuery("docs", "SELECT count(*) FROM files WHERE path='docs/big' AND cloudmd5!='';"),
              std::to_string(kEntries));

    ASSERT_EQ(unlink((docs + "/gone.txt").c_str()), 0);
    ASSERT_TRUE(writeFile(docs + "/new.txt", "new"));
    // A scan whose listing of folder is cut, which completes with that
    // folder, and only it, skipped.
    auto scanCut = [&](const char* id, const std::string& folder, RunProgress& prog) {
        bool cut = false;
        prog.onTotal = cutListingOf(folder, docs + "/new.txt", cut);
        int rc = scan(id, prog, skipped);
        return rc == 0 && cut && skipped == 1 && prog.ended.size() == 1u;
    };
    RunProgress prog;
    ASSERT_TRUE(scanCut("1600000000001", big, prog)) << endedText(prog);
    EXPECT_EQ(prog.ended[0].path + "/" + prog.ended[0].name, "docs/big");
    EXPECT_EQ(prog.ended[0].status, 4);
    EXPECT_EQ(prog.ended[0].msg, "Failed to read next file in dir: Not a directory (errno " + std::to_string(ENOTDIR) + ")");
    EXPECT_EQ(cacheQuery("docs", "SELECT count(*) FROM files WHERE path='docs/big' AND "
                                 "snapshotid='1600000000001';"),
              std::to_string(kEntries));
    EXPECT_EQ(cacheQuery("docs", "SELECT snapshotid FROM files WHERE path='docs' AND filename='new.txt';"),
              "1600000000001");

    CloudCache* cache = cacheOf("docs");
    cache->deleteLocalFilesBySnapshotID("1600000000001");
    cache->deleteFileBySnapshotID("1600000000001");
    std::vector<std::string> deleted;
    std::string path, name;
    for (int i = 0; i < kEntries && cache->getNextDeletedFile(path, name); ++i) deleted.push_back(path + "/" + name);
    cache->resetDeleteFileBySnapshotID();
    EXPECT_EQ(deleted, std::vector<std::string>{"docs/gone.txt"});

    // The share's own listing cut: the share is the folder skipped, and a
    // file gone below it is not taken for deleted.
    cacheQuery("docs", "UPDATE files SET cloudmd5=localmd5, cloudfiletype=localfiletype, "
                       "cloudfileattr=localfileattr, cloudfilesize=localfilesize;");
    ASSERT_EQ(unlink((big + "/0-" + std::string(100, 'n')).c_str()), 0);
    RunProgress root;
    ASSERT_TRUE(scanCut("1600000000002", docs, root)) << endedText(root);
    EXPECT_EQ(root.ended[0].path + "|" + root.ended[0].name, "|docs");
    cache->deleteLocalFilesBySnapshotID("1600000000002");
    cache->deleteFileBySnapshotID("1600000000002");
    EXPECT_FALSE(cache->getNextDeletedFile(path, name)) << path << "/" << name;
    cache->resetDeleteFileBySnapshotID();
}

// A folder of 100,000 entries is scanned into the cache in one pass: every
// entry recorded as changed, the totals told to the progress callback, no
// entry lost to the commits every 2,001 rows. Only the scan runs: sending
// 100,000 files is a matter for the benchmarks.
TEST_F(HostileTreeTest, FolderOfAHundredThousandEntriesIsScannedWhole) {
    const std::string many = sharePath("docs") + "/many";
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    int dir = open(many.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const int kEntries = 100000;
    for (int i = 0; i < kEntries; ++i) {
        int fd = openat(dir, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << i;
        close(fd);
    }
    close(dir);
    startDevice();
    RunProgress prog;
    CloudTransaction t(shares, volumes, caches->getCloudCacheMap(), cloudtest::dirEntry(true),
                       cloudtest::dirEntry(false), nullptr, false);
    t.setTransactionID("1600000000000");
    EXPECT_EQ(t.updateCacheFromFS(&prog, true), 0);
    EXPECT_EQ(prog.totalFiles, kEntries);
    long long size = 0;
    int count = 0;
    cacheOf("docs")->getChangedFilesDetails("1600000000000", size, count);
    EXPECT_EQ(count, kEntries);
    EXPECT_EQ(size, 0);
}

}  // namespace

// The same for small files, which are read ahead of their turn: one whose
// size changed since the scan is skipped, never stored as read ahead; it
// keeps its stored version. One without a stored version is read once more
// and stored whole as it is then.
TEST_F(HostileTreeTest, SmallFileChangedSinceTheScanIsSkipped) {
    const std::string docs = sharePath("docs");
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
    };
    const Case cases[] = {
        {"small-grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"small-shrinks", [](const std::string& p) { EXPECT_EQ(truncate(p.c_str(), 100), 0); }},
    };
    startDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = docs + "/" + c.name;
        const std::string stored = cloudtest::randomBytes(2000, 60);
        ASSERT_TRUE(writeFile(path, stored));
        RunProgress before;
        ASSERT_EQ(backup(before).status, 0);
        ASSERT_TRUE(writeFile(path, cloudtest::randomBytes(3000, 61)));
        RunProgress prog;
        prog.onFirstChanged = [&] { c.change(path); };
        RunResult r = backup(prog);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.skipped, 1) << endedText(prog);
        ASSERT_EQ(prog.ended.size(), 1u) << endedText(prog);
        EXPECT_EQ(prog.ended[0].status, 4);
        EXPECT_EQ(prog.ended[0].msg, "File changed during processing");
        unlink(path.c_str());
        RunProgress back;
        EXPECT_EQ(restore(back, r.snapshot).failed, 0);
        EXPECT_TRUE(readFile(path) == stored) << "the stored version is not kept";

        // Never stored: read again, stored as it is then.
        const std::string fresh = docs + "/new-" + c.name;
        ASSERT_TRUE(writeFile(fresh, cloudtest::randomBytes(3000, 62)));
        RunProgress first;
        first.onFirstChanged = [&] { c.change(fresh); };
        RunResult f = backup(first);
        EXPECT_EQ(f.skipped, 0) << endedText(first);
        const std::string now = readFile(fresh);
        unlink(fresh.c_str());
        RunProgress again;
        EXPECT_EQ(restore(again, f.snapshot).failed, 0);
        EXPECT_TRUE(readFile(fresh) == now) << "not stored as it was then";
        unlink(path.c_str());
        unlink(fresh.c_str());
    }
}
