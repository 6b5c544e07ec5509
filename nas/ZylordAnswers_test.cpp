// What the daemon answers where a user meets it, true to what happened: the
// cache clearing of the command line and of the API, share by share, failed
// where a cache remains unusable; zylorctl's exit status after the command
// line's answers; zylorctl against a daemon killed in the middle of a
// command; the daemon's error texts as zylorctl prints them.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using runchecks::expectCleanExit;
using runchecks::shell;
using zylorctl::cliPort;
using zylorctl::Ctl;
using zylorctl::CtlRun;
using zylorctl::ctl;
using zylorctl::finished;
using zylorctl::linesStarting;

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
TEST(ZylordAnswersTest, ClearCacheSaysPerShareWhatHappenedAndFailsWhereACacheRemainsUnusable) {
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

// zylorctl cli exits 1 where the command line marks an answer as failed,
// whichever line it was, and 0 where none is; the daemon's error text comes
// as text, not as its XML.
TEST(ZylordAnswersTest, ZylorctlExitsAsTheAnswersWentAndPrintsErrorTextsAsText) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string cli = "cli --port " + cliPort(d) + " ";
    struct Case {
        const char* lines;
        int code;
    };
    const Case cases[] = {
        {"'test a b'", 0},
        {"'cloud debug on' 'cloud debug off'", 0},
        {"'cloud debug sideways'", 1},
        {"'cloud debug sideways' 'test a b'", 1},
        {"'no such command'", 1},
        {"'show /config/nosuch'", 1},
    };
    for (const Case& c : cases) {
        CtlRun run = ctl(d, cli + c.lines);
        EXPECT_EQ(run.code, c.code) << c.lines << "\n" << run.output;
        EXPECT_EQ(run.output.find("zylorctl:"), std::string::npos) << c.lines << "\n" << run.output;
    }

    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir nosuchshare");
    EXPECT_EQ(setup.code, 1) << setup.output;
    EXPECT_NE(setup.output.find("Folder nosuchshare doesn't exist"), std::string::npos) << setup.output;
    EXPECT_EQ(setup.output.find("&apos;"), std::string::npos) << setup.output;
    EXPECT_EQ(setup.output.find("<"), std::string::npos) << setup.output;

    // Its output's reader gone before it prints (as "| head" leaves it): no
    // traceback, and an exit that says the output was not all taken.
    Ctl reader("python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
               "sys.exit(subprocess.call([sys.argv[1], \"get\", \"/status/device\"], stdout=w))' " +
                   buildpaths::source("/scripts/zylorctl"),
               true);
    CtlRun unread = finished(d, reader);
    EXPECT_EQ(unread.code, 1) << unread.output;
    EXPECT_EQ(unread.output.find("Traceback"), std::string::npos) << unread.output;
    expectCleanExit(d);
}

// The daemon killed while zylorctl follows a backup and while it waits for
// a command line's answer: each says in one line that the daemon closed the
// connection and exits 1, with no traceback; so does one that finds no
// daemon at all.
TEST(ZylordAnswersTest, ZylorctlSaysInOneLineThatTheDaemonWentAway) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    auto awaitTaken = [&](int type) {
        for (Deadline deadline(std::chrono::seconds(120)); !deadline.passed();) {
            if (!runchecks::faultPending(d, type)) return true;
            Ctl::drain(d);
        }
        return false;
    };

    // The backup holds at its snapshot's start, the command line at the
    // portal's listing of snapshots.
    runchecks::setFault(d, cloudproto::kStartSnapshot, "hold");
    Ctl backup("backup --start --timeout 300");
    ASSERT_TRUE(awaitTaken(cloudproto::kStartSnapshot)) << backup.output();
    runchecks::setFault(d, cloudproto::kListSnapshots, "hold");
    Ctl cli("cli --port " + cliPort(d) + " 'cloud listsnapshots'");
    ASSERT_TRUE(awaitTaken(cloudproto::kListSnapshots)) << cli.output();
    runchecks::kill9(d);

    const std::string gone = "zylorctl: the daemon closed the connection before it answered (";
    for (Ctl* c : {&backup, &cli}) {
        ASSERT_TRUE(c->finish(d)) << c->output();
        EXPECT_EQ(c->exitCode(), 1) << c->output();
        EXPECT_EQ(linesStarting(c->output(), gone), 1) << c->output();
        EXPECT_EQ(linesStarting(c->output(), "zylorctl:"), 1) << c->output();
        EXPECT_EQ(c->output().find("Traceback"), std::string::npos) << c->output();
    }

    CtlRun none = ctl(d, "status");
    EXPECT_EQ(none.code, 1) << none.output;
    EXPECT_EQ(linesStarting(none.output, "zylorctl: no daemon answers on its API socket"), 1) << none.output;
    EXPECT_EQ(none.output.find("Traceback"), std::string::npos) << none.output;
}

// A backup holds the caches from before its snapshot starts to its end, and
// stamps them as it starts: a clearing meanwhile is refused, saying why,
// rather than answered done and then undone.
TEST(ZylordAnswersTest, ClearCacheWhileABackupHoldsTheCachesIsRefused) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::setFault(d, cloudproto::kStartSnapshot, "hold");
    int ended = d.ends();
    ASSERT_EQ(runchecks::sync(d, "start").code, 200);
    for (Deadline deadline(std::chrono::seconds(120));
         runchecks::faultPending(d, cloudproto::kStartSnapshot) && !deadline.passed();)
        Ctl::drain(d);
    ASSERT_FALSE(runchecks::faultPending(d, cloudproto::kStartSnapshot)) << d.daemon->output();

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
