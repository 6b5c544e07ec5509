// The whole daemon with a share's hidden cache folder found where its share
// is not: a share copied beside itself with cp -a (as a file manager or
// rsync -a duplicates a folder), its .zylor alone moved to a sibling folder,
// its folder renamed and a new one of its name made. The next backup
// completes, and a restore gives back every share as it is on the disk.
// And a share's folder replaced by one whose files have the same names,
// sizes and times but other content: the next backup compares each file
// with its stored version, stores the changed ones and sends nothing for
// the others.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using wholecli::CliBackupDaemon;
using wholecli::randomBytes;

namespace {

const time_t kTime = 1600000000;  // 2020

void setTimes(const std::string& path, time_t second) {
    timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Every share of the storage, as copies in to.
void copyStorage(CliBackupDaemon& d, const std::string& to) {
    ASSERT_EQ(runchecks::shell("rm -rf " + quoted(to) + "/* && cp -a " + quoted(d.storage()) + "/. " + quoted(to)), 0);
}

// The shares emptied, the snapshot restored whole, and each share compared
// with its copy: the shares that differ, or what kept the restore from
// completing.
std::string restoredDiffer(CliBackupDaemon& d, const std::string& snapshot, const std::string& copy) {
    const std::set<std::string> shares = runchecks::entriesOf(d.storage());
    for (const std::string& share : shares)
        runchecks::shell("find " + quoted(d.storage() + "/" + share) +
                         " -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +");
    const std::string status = d.restore(snapshot);
    if (status != "Completed") return "restore " + (status.empty() ? std::string("hung") : status);
    std::string differ;
    for (const std::string& share : shares) {
        if (runchecks::shell("diff -r --no-dereference -x .zylor " + quoted(copy + "/" + share) + " " +
                             quoted(d.storage() + "/" + share) + " >/dev/null") != 0)
            differ += (differ.empty() ? "" : " ") + share;
    }
    return differ;
}

// Two shares of three files each, backed up.
void startBackedUp(CliBackupDaemon& d) {
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    for (const char* share : {"docs", "media"}) {
        for (int i = 1; i <= 3; ++i) {
            const std::string name = std::string(share) + "/f" + std::to_string(i) + ".dat";
            d.writeFile(name, randomBytes(20000 + i * 1000, static_cast<unsigned>(i + (share[0] == 'd' ? 0 : 10))));
        }
    }
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();
}

}  // namespace

// Each way a share's .zylor comes to lie in another folder of the storage,
// with a file of media rewritten meanwhile: the backup completes, and the
// restore of its snapshot gives back every share, copies and all, as the
// disk holds it.
TEST(ZylordForeignCacheTest, ACacheFoundInAnotherFolderIsNeverTakenForThatFolder) {
    ZYLOR_IN_NET_NAMESPACE();
    struct Road {
        const char* what;
        const char* commands;  // run in the storage folder
        bool restart;          // the daemon restarted before the backup
    };
    const Road roads[] = {
        {"both shares copied with cp -a beside themselves", "cp -a docs docs-copy && cp -a media media-copy", false},
        {"both shares copied with cp -a, the daemon restarted", "cp -a docs docs-copy && cp -a media media-copy",
         true},
        {"docs's .zylor moved to a sibling folder", "mkdir sibling && echo kept > sibling/s.txt && mv docs/.zylor sibling/",
         false},
        {"docs renamed and a new docs made, its files moved in",
         "mv docs docs-old && mkdir docs && mv docs-old/*.dat docs/ && echo left > docs-old/l.txt", false},
        {"docs renamed and copied back without its .zylor",
         "mv docs docs-old && mkdir docs && cp -a docs-old/*.dat docs/", false},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        CliBackupDaemon d;
        ASSERT_NO_FATAL_FAILURE(startBackedUp(d));
        ASSERT_EQ(runchecks::shell("cd " + quoted(d.storage()) + " && " + road.commands), 0);
        d.writeFile("media/f2.dat", randomBytes(21000, 99));
        if (road.restart) {
            runchecks::expectCleanExit(d);
            ASSERT_NO_FATAL_FAILURE(d.start());
            ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
        }
        TempDir copy("copy");
        ASSERT_NO_FATAL_FAILURE(copyStorage(d, copy.path()));

        daemonruns::RunEnd end = runchecks::backup(d);
        ASSERT_TRUE(end.ended) << end.message << d.daemon->output();
        EXPECT_EQ(end.rc, "OK") << d.lastSync("lastSyncResult");
        const std::string snapshot = runchecks::newestSnapshot(d);
        EXPECT_EQ(restoredDiffer(d, snapshot, copy.path()), "") << d.daemon->output();
        // And the backup after it, over what the restore put back.
        ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.lastSync("lastSyncResult");
        EXPECT_EQ(restoredDiffer(d, runchecks::newestSnapshot(d), copy.path()), "") << d.daemon->output();
        runchecks::expectCleanExit(d);
    }
}

// docs replaced by a folder of the same name whose files have the same
// names, sizes, modes and times, two of them other content: the first
// backup reads each file, stores the two and sends nothing for the others;
// the next reads none. A restore gives back the new content.
TEST(ZylordForeignCacheTest, AFolderSwappedForOneOfTheSameNamesSizesAndTimesIsComparedWithTheBackup) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    const std::string docs = d.storage() + "/docs";
    const std::map<std::string, unsigned> files = {{"a.img", 1}, {"b.db", 2}, {"c.txt", 3}, {"d.bin", 4}};
    for (const auto& f : files) {
        d.writeFile("docs/" + f.first, randomBytes(30000, f.second));
        ASSERT_NO_FATAL_FAILURE(setTimes(docs + "/" + f.first, kTime));
    }
    ASSERT_NO_FATAL_FAILURE(setTimes(docs, kTime));
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.daemon->output();

    // The disk swapped: the old folder off the storage, a new one in its
    // place, with the old one's mode and times.
    TempDir away("away");
    ASSERT_EQ(rename(docs.c_str(), (away.path() + "/docs").c_str()), 0);
    ASSERT_EQ(mkdir(docs.c_str(), 0755), 0);
    ASSERT_EQ(chmod(docs.c_str(), 0755), 0);
    for (const auto& f : files) {
        const bool other = f.first == "a.img" || f.first == "b.db";
        d.writeFile("docs/" + f.first, randomBytes(30000, other ? f.second + 50 : f.second));
        ASSERT_NO_FATAL_FAILURE(setTimes(docs + "/" + f.first, kTime));
    }
    ASSERT_NO_FATAL_FAILURE(setTimes(docs, kTime));
    TempDir copy("copy");
    ASSERT_NO_FATAL_FAILURE(copyStorage(d, copy.path()));

    size_t from = runchecks::transcript(d).size();
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.lastSync("lastSyncResult") << d.daemon->output();
    std::map<int, int> sent = runchecks::requestsByType(runchecks::transcript(d), from);
    // The two and the share's folder, whose time its new cache folder moved.
    EXPECT_EQ(sent[cloudproto::kStartFileTransaction], 3) << runchecks::describe(sent);
    EXPECT_EQ(sent[cloudproto::kCommitFileTransaction], 3) << runchecks::describe(sent);
    EXPECT_GT(sent[cloudproto::kBlockPut], 0);
    EXPECT_EQ(sent[cloudproto::kGetMetadata], 4) << "each file compared with its stored version";
    const std::string swapped = runchecks::newestSnapshot(d);

    from = runchecks::transcript(d).size();
    ASSERT_EQ(runchecks::backup(d).rc, "OK") << d.lastSync("lastSyncResult");
    sent = runchecks::requestsByType(runchecks::transcript(d), from);
    EXPECT_EQ(sent[cloudproto::kStartFileTransaction], 0) << runchecks::describe(sent);
    EXPECT_EQ(sent[cloudproto::kGetMetadata], 0) << runchecks::describe(sent);

    EXPECT_EQ(restoredDiffer(d, swapped, copy.path()), "") << d.daemon->output();
    runchecks::expectCleanExit(d);
}
