// The whole daemon's "cloud list" as an engineer meets it over telnet: a
// listing made while the portal can't give its current snapshot fails with
// why and leaves the caches as they were, so the backups after it still
// delete from their snapshots what was deleted on the share; a listing of
// what a snapshot does not hold fails naming it, a file's path lists the
// file, and an empty folder lists as empty.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::item;
using wholecli::CliBackupDaemon;
using runchecks::expectCleanExit;
using runchecks::newestSnapshot;

namespace {

const char kFailed[] = "Failed to list the cloud folder contents: ";
// The command line's last line of a failed command's answer.
const std::string kMark = "% Command failed";

// Whether the portal's store holds the entry of that full name in snapshot.
bool portalHolds(CliBackupDaemon& d, const std::string& snapshot, const std::string& fullName) {
    sqlite3* db = nullptr;
    bool held = false;
    if (sqlite3_open_v2((d.state.path() + "/cloud/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT 1 FROM entries WHERE snapshot = ?1 AND "
                               "(CASE WHEN path = '' THEN name ELSE path || '/' || name END) = ?2",
                               -1, &q, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(q, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(q, 2, fullName.c_str(), -1, SQLITE_TRANSIENT);
            held = sqlite3_step(q) == SQLITE_ROW;
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return held;
}

// What one line answered and the cloud requests it made, by type.
struct Answer {
    std::string text;
    std::map<int, int> requests;
};
Answer ask(CliBackupDaemon& d, wholecli::TelnetSession& t, const std::string& line) {
    const size_t from = runchecks::transcript(d).size();
    Answer a;
    a.text = t.run(line);
    a.requests = runchecks::requestsByType(runchecks::transcript(d), from);
    return a;
}

}  // namespace

// Backed up; a file deleted; the daemon restarted, no backup since. A
// "cloud list docs" while the portal refuses the current-snapshot request
// (and would refuse a cache rebuild's listing) fails with why and asks
// nothing more; so does a restore of the current snapshot. The share's
// cache keeps its rows and its stamp, and each backup after it completes
// with a snapshot that lacks the deleted file, sending no file again.
TEST(ZylordListingTest, AListingWithoutTheCurrentSnapshotFailsAndLeavesTheCachesWhole) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    for (int i = 0; i < 20; ++i) d.writeFile("docs/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    d.writeFile("docs/gone.txt", "deleted before the restart\n");
    d.writeFile("media/clip", wholecli::randomBytes(9000, 7));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(noRetryComesBetween(d));
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    const std::string first = newestSnapshot(d);
    ASSERT_TRUE(portalHolds(d, first, "docs/gone.txt"));

    // Deleted, the folder's time kept: the deletion is all that changed.
    const std::string docs = d.storage() + "/docs";
    struct stat before;
    ASSERT_EQ(stat(docs.c_str(), &before), 0);
    ASSERT_EQ(unlink((docs + "/gone.txt").c_str()), 0);
    const timeval times[2] = {{before.st_mtime, 0}, {before.st_mtime, 0}};
    ASSERT_EQ(utimes(docs.c_str(), times), 0);
    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    const std::string cache = docs + "/.zylor/cloudCache.db";
    const std::string rows = "sqlite3 '" + cache + "' 'SELECT count(*) FROM files; SELECT snapshotid FROM lastsnapshotid;'";
    const std::string cached = cloudtest::runCommand(rows);

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    runchecks::setFault(d, cloudproto::kGetCurrentSnapshot, "error=1500");
    runchecks::setFault(d, cloudproto::kGZipFullList, "error=1500");
    Answer listed = ask(d, *t, "cloud list docs");
    EXPECT_EQ(listed.text, "cloud list docs\r\n" + std::string(kFailed) +
                               "The current snapshot can't be read: Scripted failure\r\n" + kMark + "\r\n\r\n");
    EXPECT_EQ(runchecks::describe(listed.requests), "110x1");
    EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kGetCurrentSnapshot));
    EXPECT_TRUE(runchecks::faultPending(d, cloudproto::kGZipFullList)) << "no cache was rebuilt";
    runchecks::clearFault(d, cloudproto::kGZipFullList);
    EXPECT_EQ(cloudtest::runCommand(rows), cached);

    // A restore of the current snapshot, by the command line or the API, is
    // refused with why, and none starts.
    runchecks::setFault(d, cloudproto::kGetCurrentSnapshot, "error=1500");
    EXPECT_EQ(t->run("cloud restore start"),
              "cloud restore start\r\nThe current snapshot can't be read: Scripted failure\r\n" + kMark +
                  "\r\n\r\n");
    runchecks::setFault(d, cloudproto::kGetCurrentSnapshot, "error=1500");
    wirebytes::Response refused =
        d.c().call(3, "/status/sync", backupdaemon::command("restorestart", {{"overwrite", "Overwrite"}}));
    EXPECT_NE(refused.code, 200) << refused.body;
    EXPECT_EQ(item(DataSet::fromXML(refused.body), "msg"), "The current snapshot can't be read: Scripted failure")
        << refused.body;
    EXPECT_EQ(item(backupdaemon::get(d.c(), "/status/sync"), "restoreTaskId"), "(null)");
    t.reset();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("backup " + std::to_string(round + 1) + " after the listing");
        const size_t from = runchecks::transcript(d).size();
        runchecks::RunEnd end = runchecks::backup(d);
        ASSERT_TRUE(end.ended) << d.daemon->output();
        EXPECT_EQ(end.message, "Completed successfully");
        const std::string snapshot = newestSnapshot(d);
        EXPECT_FALSE(portalHolds(d, snapshot, "docs/gone.txt"));
        EXPECT_TRUE(portalHolds(d, snapshot, "docs/f7"));
        EXPECT_EQ(runchecks::requestsByType(runchecks::transcript(d), from)[cloudproto::kStartFileTransaction], 0)
            << "no file sent again";
    }
    // As the shares are now, restored from the newest snapshot.
    TempDir copy("backed-up");
    runchecks::copyShares(d, copy.path());
    EXPECT_EQ(runchecks::restoreMatches(d, newestSnapshot(d), copy.path()), "yes") << d.daemon->output();
    EXPECT_NE(access((docs + "/gone.txt").c_str(), F_OK), 0);
    expectCleanExit(d);
}

// What a snapshot does not hold fails naming it, from the caches (the
// newest snapshot) and from the portal (an older one); a share is found
// whatever the case of its letters; a file's path lists that file, an
// empty folder lists as empty. A folder that has entries
// costs one listing request; only an empty answer asks for the path's own
// entry.
TEST(ZylordListingTest, WhatASnapshotDoesNotHoldFailsAndAFileListsItself) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/report.txt", "twelve bytes");
    ASSERT_EQ(mkdir((d.storage() + "/docs/empty dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub").c_str(), 0755), 0);
    d.writeFile("docs/sub/deep.txt", "below");
    d.writeFile("media/clip", wholecli::randomBytes(9000, 8));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(noRetryComesBetween(d));
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    const std::string older = newestSnapshot(d);
    d.writeFile("docs/later.txt", "in the newest snapshot only");
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    const std::string newest = newestSnapshot(d);
    ASSERT_NE(newest, older);

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    struct Case {
        std::string path;                  // as typed
        std::string snapshot;              // "" for the current one
        std::string error;                 // "" for a listing
        std::vector<std::string> entries;  // patterns of its lines
        int lists;                         // GZIP List requests
        int fullLists;                     // GZIP Full List requests (the path's own entry)
    };
    const Case cases[] = {
        // The snapshot id checked against the folder's snapshots; a share
        // name with a blank, unquoted, gives its second word as the id.
        {"docs", "1234567", "Snapshot 1234567 is not in the backup folder", {}, 0, 0},
        {"my", "docs", "Snapshot docs is not in the backup folder", {}, 0, 0},
        // The newest snapshot, from the caches.
        {"docs/nothing-here", "", "docs/nothing-here is not in snapshot " + newest, {}, 0, 0},
        {"docs/nothing-here", newest, "docs/nothing-here is not in snapshot " + newest, {}, 0, 0},
        {"docs/report.txt", "", "", {"     12 S <report.txt>"}, 0, 0},
        {"\"docs/empty dir\"", "", "", {}, 0, 0},
        {"docs/later.txt", "", "", {"     27 S <later.txt>"}, 0, 0},
        {"/docs/sub/", "", "", {"      5 S <deep.txt>"}, 0, 0},
        // An older snapshot, from the portal.
        {"docs/later.txt", older, "docs/later.txt is not in snapshot " + older, {}, 1, 1},
        {"docs/nothing-here", older, "docs/nothing-here is not in snapshot " + older, {}, 1, 1},
        {"docs/report.txt", older, "", {"     12 S <docs/report.txt>"}, 1, 1},
        {"\"docs/empty dir\"", older, "", {}, 1, 1},
        {"docs/sub", older, "", {"      5 S <docs/sub/deep.txt>"}, 1, 0},
        // A share named in other letters is that share: from the caches
        // and from the portal.
        {"DOCS", "", "", {"     12 S <report.txt>", " {7} S <empty dir>", " {7} S <sub>", "     27 S <later.txt>"}, 0, 0},
        {"/Docs/sub/", "", "", {"      5 S <deep.txt>"}, 0, 0},
        {"DOCS/report.txt", older, "", {"     12 S <docs/report.txt>"}, 1, 1},
        {"Docs/nothing-here", older, "docs/nothing-here is not in snapshot " + older, {}, 1, 1},
        // The top of a snapshot: the shares it holds; a share it lacks.
        {"nosuchshare", "", "nosuchshare is not in snapshot " + newest, {}, 1, 1},
        {"/", older, "", {" {7} S <docs>", " {7} S <media>"}, 1, 0},
    };
    for (const Case& c : cases) {
        const std::string line = "cloud list " + c.path + (c.snapshot.empty() ? "" : " " + c.snapshot);
        SCOPED_TRACE(line);
        Answer a = ask(d, *t, line);
        if (!c.error.empty()) {
            EXPECT_EQ(a.text, line + "\r\n" + kFailed + c.error + "\r\n" + kMark + "\r\n\r\n");
        } else {
            const std::string heading =
                line + "\r\nListing of " + std::regex_replace(c.path, std::regex("\""), "") + ":\n\n";
            EXPECT_EQ(a.text.substr(0, heading.size()), heading) << a.text;
            for (const std::string& entry : c.entries) {
                const std::string pattern = std::regex_replace(entry, std::regex(" S "), " " + stamp + " ");
                EXPECT_TRUE(std::regex_search(a.text, std::regex("\n" + pattern + "\n"))) << entry << "\n" << a.text;
            }
            // Those lines and nothing else.
            EXPECT_EQ(std::count(a.text.begin(), a.text.end(), '\n'), static_cast<long>(4 + c.entries.size()))
                << a.text;
        }
        EXPECT_EQ(a.requests[cloudproto::kGZipList], c.lists) << runchecks::describe(a.requests);
        EXPECT_EQ(a.requests[cloudproto::kGZipFullList], c.fullLists) << runchecks::describe(a.requests);
    }

    // Without the current snapshot the top and a share fail with why.
    for (const std::string& line : {std::string("cloud list /"), std::string("cloud list docs")}) {
        runchecks::setFault(d, cloudproto::kGetCurrentSnapshot, "error=1500");
        EXPECT_EQ(t->run(line),
                  line + "\r\n" + kFailed + "The current snapshot can't be read: Scripted failure\r\n" + kMark +
                      "\r\n\r\n");
    }
    t.reset();
    expectCleanExit(d);
}
