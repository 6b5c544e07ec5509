// Whole backups and restores through the engine's classes against the test
// portal program, restarted between the backup and the restore.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cloud/tests/CloudRunFixture.h"
#include "testportal/tests/PortalProgram.h"

namespace {

using cloudtest::CloudRunFixture;
using cloudtest::RunProgress;
using cloudtest::RunResult;
using cloudtest::runCommand;

// Replaces whatever the path held and makes no folders, so a caller creates the parent first. The
// length comes from data.size(), so zero bytes inside the data are written too.
void put(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Large, empty, sparse, hard-linked and linked files, odd names, folders
// of several modes and owners.
void makeTree(const std::string& d) {
    // 5u << 20 is 5 MiB, 5242880 bytes.
    put(d + "/big.bin", cloudtest::mixedData(5u << 20));
    put(d + "/empty", "");
    put(d + "/small.txt", "small\n");
    // A 3 MiB hole with six bytes written at offset 1048576. Without conv=notrunc dd would cut the
    // file right after them, at 1048582, and the trailing hole would be lost.
    runCommand("truncate -s 3M '" + d + "/sparse' && printf middle | dd of='" + d +
               "/sparse' bs=1 seek=1048576 conv=notrunc 2>/dev/null");
    mkdir((d + "/sub").c_str(), 0755);
    mkdir((d + "/sub/deeper").c_str(), 0750);
    mkdir((d + "/sub/deeper/deepest").c_str(), 0711);
    put(d + "/sub/deeper/deepest/leaf.txt", cloudtest::randomBytes(70000, 3));
    // A second name for the inode of small.txt, so sub has to exist by now.
    link((d + "/small.txt").c_str(), (d + "/sub/hard.txt").c_str());
    // A symlink keeps its target as plain text: one resolves beside itself, one points at nothing,
    // and one climbs out of sub.
    symlink("small.txt", (d + "/link-rel").c_str());
    symlink("nowhere/at/all", (d + "/dangling").c_str());
    symlink("../small.txt", (d + "/sub/up").c_str());
    // These names go through ofstream, never a shell, so the quotes and the star need no escaping.
    // Each file holds its own name, so contents swapped between two of them would show.
    for (const char* name : {"with space.txt", "ünïcödé ✓",
                             "-dash", "quote'\"s", "per%cent*star?", "back\\slash", ".hidden"}) {
        put(d + "/sub/" + name, std::string("odd ") + name);
    }
    put(d + "/exec.sh", "#!/bin/sh\n");
    chmod((d + "/exec.sh").c_str(), 0755);
    put(d + "/secret", "s");
    chmod((d + "/secret").c_str(), 0600);
    mkdir((d + "/private").c_str(), 0700);
    put(d + "/private/p.txt", "p");
    mkdir((d + "/ro").c_str(), 0755);
    put(d + "/ro/inside.txt", cloudtest::randomBytes(1000, 4));
    // Write permission goes only after inside.txt is in place; a user other than root could not
    // create it afterwards.
    chmod((d + "/ro").c_str(), 0555);
    // Giving files to other owners takes root, so an ordinary user's run goes without these
    // entries.
    if (geteuid() == 0) {
        put(d + "/owned.txt", "o");
        mkdir((d + "/owned-dir").c_str(), 0770);
        put(d + "/owned-dir/x", "x");
        chown((d + "/owned.txt").c_str(), 1234, 2345);
        chown((d + "/owned-dir").c_str(), 4321, 5432);
        chown((d + "/owned-dir/x").c_str(), 4321, 5432);
    }
}

// Counts whole transcript lines for one tag. The anchors keep tag 50 from matching 500, and empty
// output counts as 0, since stoi would throw on it.
int transcriptCount(const std::string& state, int tag) {
    std::string n = runCommand("grep -c '^sync request tag=" + std::to_string(tag) + "$' '" +
                               state + "/transcript.log'");
    return n.empty() ? 0 : std::stoi(n);
}

// The portal's state folder outlives both program blocks, so the second portal can only serve what
// the first one left there, while the shares are emptied in between.
TEST_F(CloudRunFixture, BackupWipeAndRestoreThroughTheProgramGiveTheSameTree) {
    TempDir state("portalstate");
    std::vector<std::string> args = {"--folder",
                                     "f:" + cloudtest::hex(key()) + ":compress:encrypt"};
    makeTree(sharePath("docs"));
    put(sharePath("media") + "/song.mp3", cloudtest::randomBytes(300000, 9));
    TempDir reference("reference");
    {
        portalprogram::Program program(state.path(), args);
        ASSERT_NE(program.port(), 0);
        endpoint = {program.port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};
        startDevice();
        pinTimes();
        RunProgress first;
        RunResult r = backup(first);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.skipped, 0);
        // The docs tree alone has 25 entries. This also keeps the unchanged-count checks below
        // from passing on an empty transcript.
        EXPECT_GT(transcriptCount(state.path(), 50), 20);

        // Unchanged: the scan finds every entry as the cloud holds it.
        int starts = transcriptCount(state.path(), 50), puts = transcriptCount(state.path(), 30);
        // The transcript keeps growing across both backups, so the second one is judged by the
        // difference from these counts.
        int lists = transcriptCount(state.path(), 170);
        RunProgress second;
        RunResult again = backup(second);
        EXPECT_EQ(again.status, 0);
        // A run that sends nothing still gets a snapshot of its own.
        EXPECT_NE(again.snapshot, r.snapshot);
        EXPECT_EQ(transcriptCount(state.path(), 50), starts);
        EXPECT_EQ(transcriptCount(state.path(), 30), puts);
        // One full listing: the top level, for the shares; no rebuild.
        EXPECT_EQ(transcriptCount(state.path(), 170), lists + 1);
        EXPECT_EQ(transcriptCount(state.path(), 190), 0);
        EXPECT_TRUE(second.ended.empty());
        stopDevice();
        EXPECT_EQ(program.stop(), 0);
    }
    // Copied once the device has stopped. The trailing /. puts each share directly under the
    // reference folder, and -a keeps modes, times, links and, for root, owners.
    runCommand("cp -a '" + storage + "/.' '" + reference.path() + "'");
    for (const std::string& share : shareNames) {
        std::string why;
        ASSERT_TRUE(removeTree(sharePath(share), &why)) << why;
        // removeTree took the share's own folder as well, so an empty one is put back to restore
        // into.
        mkdir(sharePath(share).c_str(), 0700);
    }
    {
        // The same arguments again, so the folder keeps its key. The endpoint is set anew because
        // the port belongs to this program.
        portalprogram::Program program(state.path(), args);
        ASSERT_NE(program.port(), 0);
        endpoint = {program.port(), state.path() + "/trustedCAs.pem", "/C=XX/O=Zylor Test"};
        startDevice();
        RunProgress prog;
        // The snapshot is asked for after the restart instead of being carried over from the
        // backup.
        RunResult r = restore(prog, fs->GetCurrentSnapshot(folder));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.skipped, 0);
        stopDevice();
    }
    for (const std::string& share : shareNames) {
        std::string was = reference.path() + "/" + share, now = sharePath(share);
        EXPECT_EQ(diffTrees(was, now), "rc=0") << share;
        EXPECT_EQ(describeTree(now), describeTree(was)) << share;
    }
    // cmp prints nothing when files are equal, so echo turns its success into text; a missing or
    // differing file fails the comparison.
    for (const char* file : {"big.bin", "sparse", "sub/deeper/deepest/leaf.txt"}) {
        EXPECT_EQ(runCommand("cmp '" + reference.path() + "/docs/" + file + "' '" +
                             sharePath("docs") + "/" + file + "' && echo same"),
                  "same")
            << file;
    }
}

}  // namespace
