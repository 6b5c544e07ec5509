// The whole daemon's "cloud list" as an engineer meets it over telnet: a
// listing made while the portal can't give its current snapshot fails with
// why and leaves the caches as they were, so the backups after it still
// delete from their snapshots what was deleted on the share; a listing of
// what a snapshot does not hold fails naming it, a file's path lists the
// file, and an empty folder lists as empty; odd names list as they are
// typed back to "cloud file", and sizes past 4 GiB in full.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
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

// Makes the portal's store say of an entry of snapshot that it has size
// bytes: a file bigger than a test would store. False when there is no
// such entry.
bool portalSays(CliBackupDaemon& d, const std::string& snapshot, const std::string& path, const std::string& name,
                long long size) {
    sqlite3* db = nullptr;
    bool changed = false;
    if (sqlite3_open((d.state.path() + "/cloud/cloud.db").c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 60000);
        sqlite3_stmt* q = nullptr;
        std::string metadata;
        const char* where = " WHERE snapshot = ?1 AND path = ?2 AND name = ?3";
        for (int step = 0; step < 2; ++step) {
            const std::string sql = step == 0 ? std::string("SELECT metadata FROM entries") + where
                                              : std::string("UPDATE entries SET metadata = ?4") + where;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) break;
            sqlite3_bind_text(q, 1, snapshot.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(q, 2, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(q, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            if (step == 0 && sqlite3_step(q) == SQLITE_ROW) {
                metadata = std::regex_replace(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                                              std::regex("\nSize=[0-9]+\n"), "\nSize=" + std::to_string(size) + "\n");
            } else if (step == 1 && !metadata.empty()) {
                sqlite3_bind_text(q, 4, metadata.c_str(), -1, SQLITE_TRANSIENT);
                changed = sqlite3_step(q) == SQLITE_DONE && sqlite3_changes(db) == 1;
            }
            sqlite3_finalize(q);
            q = nullptr;
        }
    }
    sqlite3_close(db);
    return changed;
}

// The size column of the listing's line of fullName ("" for a folder),
// "(none)" when no line shows it with a time.
std::string sizeListed(const std::string& listing, const std::string& fullName) {
    const size_t end = listing.find(" <" + fullName + ">\n");
    if (end == std::string::npos) return "(none)";
    const size_t start = listing.rfind('\n', end) + 1;
    std::smatch m;
    const std::string line = listing.substr(start, end - start);
    if (!std::regex_match(line, m, std::regex("( *[0-9]*) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        return "(none)";
    return m[1].str().find_first_not_of(' ') == std::string::npos ? "" : m[1].str();
}

// Brings the daemon up and backs up twice, docs/later.txt written between:
// an older snapshot, listed from the portal, and the newest, from the caches.
void backUpTwice(CliBackupDaemon& d, std::string& older, std::string& newest) {
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    older = newestSnapshot(d);
    d.writeFile("docs/later.txt", "in the newest snapshot only");
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    newest = newestSnapshot(d);
    ASSERT_NE(newest, older);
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
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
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
    std::string older, newest;
    ASSERT_NO_FATAL_FAILURE(backUpTwice(d, older, newest));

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
        {"docs/report.txt", older, "", {"     12 S <report.txt>"}, 1, 1},
        {"\"docs/empty dir\"", older, "", {}, 1, 1},
        {"docs/sub", older, "", {"      5 S <deep.txt>"}, 1, 0},
        // A share named in other letters is that share: from the caches
        // and from the portal.
        {"DOCS", "", "", {"     12 S <report.txt>", " {7} S <empty dir>", " {7} S <sub>", "     27 S <later.txt>"}, 0, 0},
        {"/Docs/sub/", "", "", {"      5 S <deep.txt>"}, 0, 0},
        {"DOCS/report.txt", older, "", {"     12 S <report.txt>"}, 1, 1},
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

// Names as the listing shows them, typed back to "cloud file" through
// zylorctl: a byte 255 (no UTF-8) comes and goes as it is, a control
// character shows escaped on its entry's own line and fetches the file
// typed so, a backslash shows doubled; plain names with a blank or UTF-8
// as they are. A size past 4 GiB, from the portal, shows in full. Debian's
// telnet client shows the byte 255 as it is too.
TEST(ZylordListingTest, OddNamesListAsTheyAreTypedBackAndBigSizesInFull) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    struct Named {
        std::string name;   // on the share
        std::string shown;  // in a listing, as typed back (quoted where it holds a blank)
    };
    const Named names[] = {
        {"bad-\xFF\xFE-utf8.txt", "bad-\xFF\xFE-utf8.txt"},
        {"two\nlines.txt", "two\\x0alines.txt"},
        {"tab\there \xC3\xA9.txt", "\"tab\\x09here \xC3\xA9.txt\""},
        {"back\\slash", "back\\\\slash"},
        {"plain \xE2\x9C\x93.txt", "\"plain \xE2\x9C\x93.txt\""},
        {"\xE0\xB9\x84\xE0\xB8\x9F\xE0\xB8\xA5\xE0\xB9\x8C.txt", "\xE0\xB9\x84\xE0\xB8\x9F\xE0\xB8\xA5\xE0\xB9\x8C.txt"},
    };
    CliBackupDaemon d;
    d.writeFile("docs/report.txt", "twelve bytes");
    for (const Named& n : names) d.writeFile("docs/" + n.name, "the file " + n.name);
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub\ndir").c_str(), 0755), 0);
    d.writeFile("docs/sub\ndir/inner.txt", "inside");
    std::string older, newest;
    ASSERT_NO_FATAL_FAILURE(backUpTwice(d, older, newest));
    const long long kHuge = 4831838208LL;  // 4.5 GiB
    ASSERT_TRUE(portalSays(d, older, "docs", "report.txt", kHuge));

    auto unquoted = [](const std::string& shown) { return std::regex_replace(shown, std::regex("\""), ""); };
    // From the portal (the older snapshot) and from the caches (the newest):
    // names alone from both.
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";
    zylorctl::CtlRun listed = zylorctl::ctl(d, cli + "'cloud list docs " + older + "' 'cloud list docs'");
    ASSERT_EQ(listed.code, 0) << listed.output;
    const size_t newestAt = listed.output.find("Listing of docs:", listed.output.find("Listing of docs:") + 1);
    ASSERT_NE(newestAt, std::string::npos) << listed.output;
    const std::string fromPortal = listed.output.substr(0, newestAt);
    const std::string fromCaches = listed.output.substr(newestAt);
    EXPECT_EQ(sizeListed(fromPortal, "sub\\x0adir"), "") << fromPortal;
    // A folder listed by its name as shown.
    for (const std::string& snapshot : {older, std::string()}) {
        zylorctl::CtlRun sub = zylorctl::ctl(d, cli + "'cloud list docs/sub\\x0adir " + snapshot + "'");
        EXPECT_EQ(sub.code, 0) << sub.output;
        EXPECT_NE(sub.output.find("\nListing of docs/sub\\x0adir:\n\n"), std::string::npos) << sub.output;
        EXPECT_EQ(sizeListed(sub.output, "inner.txt"), "      6")
            << sub.output;
    }
    EXPECT_EQ(sizeListed(fromPortal, "report.txt"), std::to_string(kHuge)) << fromPortal;
    EXPECT_EQ(sizeListed(fromCaches, "report.txt"), "     12") << fromCaches;
    for (const Named& n : names) {
        const std::string size = std::to_string(std::string("the file " + n.name).size());
        const std::string column = std::string(7 - size.size(), ' ') + size;
        EXPECT_EQ(sizeListed(fromPortal, unquoted(n.shown)), column) << n.shown << "\n" << fromPortal;
        EXPECT_EQ(sizeListed(fromCaches, unquoted(n.shown)), column) << n.shown << "\n" << fromCaches;
    }

    // Each fetched by its name as shown, from both snapshots.
    TempDir fetched("fetched");
    for (const std::string& snapshot : {older, newest}) {
        SCOPED_TRACE("snapshot " + snapshot);
        std::string lines;
        for (const Named& n : names)
            lines += " 'cloud file " + snapshot + " docs " + n.shown + " " + fetched.path() + "'";
        zylorctl::CtlRun got = zylorctl::ctl(d, cli + lines);
        EXPECT_EQ(got.code, 0) << got.output;
        for (const Named& n : names) {
            EXPECT_NE(got.output.find("\nFile " + unquoted(n.shown) + " stored in " + fetched.path() + "\n"),
                      std::string::npos)
                << n.shown << "\n" << got.output;
            std::ifstream file(fetched.file(n.name), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "the file " + n.name) << n.shown;
            unlink(fetched.file(n.name).c_str());
        }
    }

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    const std::string telnetListing = t->run("cloud list docs " + older);
    EXPECT_NE(telnetListing.find(" <bad-\xFF\xFE-utf8.txt>\n"), std::string::npos) << telnetListing;
    EXPECT_NE(telnetListing.find(" <two\\x0alines.txt>\n"), std::string::npos) << telnetListing;
    t.reset();
    expectCleanExit(d);
}
