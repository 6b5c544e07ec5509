// Clearing the share caches from the command line and the API: each share
// cleared or not, and why, in the answer; a cache that remains unusable (its
// folder a symbolic link) fails the command, and zylorctl cli exits 1 on it;
// a clearing while a backup holds the caches is refused, saying why.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using runchecks::expectCleanExit;
using runchecks::shell;
using zylorctl::cliPort;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

const char kMark[] = "% Command failed";

// The stamp of a cache database file: the snapshot it was last checked
// against, "0" when it is to be rebuilt.
std::string stampOf(const std::string& file) {
    sqlite3* db = nullptr;
    std::string stamp = "(cannot open)";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        stamp = "(none)";
        if (sqlite3_prepare_v2(db, "SELECT snapshotid FROM lastsnapshotid", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
            stamp = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return stamp;
}

}  // namespace

// One share's cache folder made a symbolic link, the other's sound: the
// command line and the API clear the sound one, say so, say why the other
// still has none, and fail; zylorctl cli exits 1 on that answer. Once the
// link is gone, both clear and answer OK, and zylorctl cli exits 0.
TEST(ZylordClearCacheTest, ClearCacheSaysPerShareWhatHappenedAndFailsWhereACacheRemainsUnusable) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    TempDir elsewhere("elsewhere");
    d.writeFile("docs/a", "a text");
    d.writeFile("media/b", "b text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd first = runchecks::backup(d);
    ASSERT_TRUE(first.ended) << d.daemon->output();
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    const std::string docsCache = d.storage() + "/docs/.zylor/cloudCache.db";
    ASSERT_EQ(stampOf(docsCache), snapshot);

    // media's folder moved away and a link put in its place, as a share's
    // user could.
    const std::string mediaFolder = d.storage() + "/media/.zylor";
    ASSERT_EQ(shell("mv '" + mediaFolder + "' '" + elsewhere.path() + "/moved' && ln -s '" + elsewhere.path() +
                    "/moved' '" + mediaFolder + "'"),
              0);
    const std::string cleared = "docs: cache cleared; the next backup rebuilds it from the cloud";
    const std::string refused = "media: no usable cache: The folder " + mediaFolder + " is a symbolic link: refused";

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    EXPECT_EQ(t->run("cloud clearcache"),
              "cloud clearcache\r\n" + cleared + "\r\n" + refused + "\r\n" + kMark + "\r\n\r\n");
    EXPECT_EQ(stampOf(docsCache), "0");
    // Nothing went through the link.
    EXPECT_EQ(stampOf(elsewhere.path() + "/moved/cloudCache.db"), snapshot);

    wirebytes::Response r = d.c().call(3, "/status/sync", command("clearcache", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_EQ(item(DataSet::fromXML(r.body), "msg"), "Some caches were not cleared - " + cleared + "; " + refused)
        << r.body;

    CtlRun failed = ctl(d, "cli --port " + cliPort(d) + " 'cloud clearcache'");
    EXPECT_EQ(failed.code, 1) << failed.output;
    EXPECT_NE(failed.output.find(refused + "\n" + kMark + "\n"), std::string::npos) << failed.output;

    // The link gone, the folder is made again and the cache starts anew.
    ASSERT_EQ(unlink(mediaFolder.c_str()), 0);
    r = d.c().call(3, "/status/sync", command("clearcache", {}));
    EXPECT_EQ(r.code, 200) << r.body;
    DataSet said = DataSet::fromXML(r.body);
    ASSERT_EQ(said.length(), 2) << r.body;
    EXPECT_EQ(said.get(0).value(""), cleared);
    EXPECT_EQ(said.get(1).value(""),
              "media: cache could not be opened (The folder " + mediaFolder +
                  " is a symbolic link: refused): started anew; the next backup rebuilds it from the cloud");
    EXPECT_EQ(stampOf(mediaFolder + "/cloudCache.db"), "0");

    CtlRun good = ctl(d, "cli --port " + cliPort(d) + " 'cloud clearcache'");
    EXPECT_EQ(good.code, 0) << good.output;
    EXPECT_NE(good.output.find(cleared + "\nmedia: cache cleared; the next backup rebuilds it from the cloud\n"),
              std::string::npos)
        << good.output;
    EXPECT_EQ(good.output.find(kMark), std::string::npos) << good.output;

    // The way out works: the next backup rebuilds both and completes.
    runchecks::RunEnd next = runchecks::backup(d);
    EXPECT_TRUE(next.ended) << d.daemon->output();
    EXPECT_EQ(next.rc, "OK") << next.message;
    expectCleanExit(d);
}

// A backup holds the caches from before its snapshot starts to its end, and
// stamps them as it starts: a clearing meanwhile is refused, saying why,
// rather than answered done and then undone.
TEST(ZylordClearCacheTest, ClearCacheWhileABackupHoldsTheCachesIsRefused) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::setFault(d, cloudproto::kStartSnapshot, "hold");
    int ended = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    ASSERT_TRUE(runchecks::awaitTaken(d, cloudproto::kStartSnapshot)) << d.daemon->output();

    const std::string why = "A backup is running: no cache was cleared; clear them once it has ended";
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    EXPECT_EQ(t->run("cloud clearcache"), "cloud clearcache\r\n" + why + "\r\n" + kMark + "\r\n\r\n");
    wirebytes::Response r = d.c().call(3, "/status/sync", command("clearcache", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_EQ(item(DataSet::fromXML(r.body), "msg"), why) << r.body;

    ASSERT_EQ(runchecks::sync(d, "cancel").code, 200);
    ASSERT_TRUE(d.awaitEnd(ended)) << d.daemon->output();
    t.reset();
    expectCleanExit(d);
}
