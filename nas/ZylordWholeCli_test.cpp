// The whole daemon through its command line and under load: Debian's telnet
// client on the running zylord, logged in to the test portal program, backs
// up, lists, fetches and shows the log; a command that did nothing, or less
// than it says (a word that names nothing, a cancel with nothing to cancel,
// a fetch of a folder or a link, a start of a paused or unconfigured backup,
// a snapshot tool that fails, a connect without an account), answers with
// an error that says why; a portal that stalls holds a cloud command only
// for the bounded wait; a large backup leaves the API and the heartbeat
// responsive; SIGTERM in the middle of a backup loses nothing; a share's
// cache damaged, removed or made unusable is rebuilt or cleared, and the
// listings say where they come from.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using backupdaemon::command;
using backupdaemon::get;
using backupdaemon::item;
using wholecli::CliBackupDaemon;
using wholecli::randomBytes;
using runchecks::expectCleanExit;
using runchecks::integrity;
using runchecks::newestSnapshot;
using runchecks::shell;

namespace {

const size_t kLargeFile = 32u << 20;
const size_t kLongerFile = 64u << 20;

std::string textBytes(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    return text;
}

long long percentile(std::vector<long long> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The command line's last line of a failed command's answer.
const char kMark[] = "% Command failed\r\n";

// What the command line answered to line, after its echo and before the
// prompt's line.
std::string answerTo(wholecli::TelnetSession& t, const std::string& line) {
    std::string said = t.run(line);
    const std::string echo = line + "\r\n";
    if (said.compare(0, echo.size(), echo) == 0) said = said.substr(echo.size());
    if (said.size() >= 2 && said.compare(said.size() - 2, 2, "\r\n") == 0) said.resize(said.size() - 2);
    return said;
}

// The first line of what the command line answered to line (its echo left out).
std::string firstLine(const std::string& said) {
    size_t from = said.find("\r\n");
    if (from == std::string::npos) return said;
    from += 2;
    return said.substr(from, said.find("\r\n", from) - from);
}

}  // namespace

// Drives the recipe `fetch-one-file` of docs/restore.md.
TEST(ZylordWholeCliTest, TelnetBacksUpListsFetchesAndShowsTheLog) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/report.bin", randomBytes(300000, 1));
    d.writeFile("docs/notes with spaces.txt", textBytes(2000));
    d.writeFile("docs/empty", "");
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub").c_str(), 0755), 0);
    d.writeFile("docs/sub/deep.txt", textBytes(30));
    d.writeFile("media/clip", randomBytes(90000, 2));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    int before = d.ends();
    EXPECT_EQ(t->run("cloud backup start"), "cloud backup start\r\n\r\n");
    ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());

    EXPECT_EQ(t->run("cloud listsnapshots"), "cloud listsnapshots\r\nList snapshots: \r\n" + snapshot + "\r\n\r\n");

    // The shares are the folders at the top: seven blanks for their size.
    // The listing's lines end as the command writes them.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    std::string top = t->run("cloud list /");
    EXPECT_EQ(top.find("cloud list /\r\nListing of /:\n\n"), 0u) << top;
    for (const char* share : {"docs", "media"})
        EXPECT_TRUE(std::regex_search(top, std::regex("\n {7} " + stamp + " <" + share + ">\n"))) << top;
    // Entries below a share are named from it, whether the caches list the
    // snapshot or the portal does.
    std::string docs = t->run("cloud list docs " + snapshot);
    EXPECT_EQ(docs.find("cloud list docs " + snapshot + "\r\nListing of docs:\n\n"), 0u) << docs;
    for (const char* entry : {" 300000 S <report.bin>", "      0 S <empty>",
                              "        S <sub>", "  [0-9]{5} S <notes with spaces.txt>"}) {
        std::string pattern = std::regex_replace(entry, std::regex(" S "), " " + stamp + " ");
        EXPECT_TRUE(std::regex_search(docs, std::regex("\n" + pattern + "\n"))) << entry << "\n" << docs;
    }

    // Fetched files are the sources, byte for byte; a quoted name may hold blanks.
    TempDir fetched("fetched");
    struct Fetch {
        const char* path;
        const char* name;  // as typed
        const char* file;  // as stored
    };
    const Fetch fetches[] = {
        {"docs", "report.bin", "report.bin"},
        {"docs", "\"notes with spaces.txt\"", "notes with spaces.txt"},
        {"docs", "empty", "empty"},
        {"docs/sub", "deep.txt", "deep.txt"},
        {"media", "clip", "clip"},
    };
    for (const Fetch& f : fetches) {
        std::string line = "cloud file " + snapshot + " " + f.path + " " + f.name + " " + fetched.path();
        EXPECT_EQ(t->run(line), line + "\r\nFile " + f.file + " stored in " + fetched.path() + "\r\n\r\n");
        EXPECT_EQ(shell("cmp -s '" + d.storage() + "/" + f.path + "/" + f.file + "' '" + fetched.file(f.file) + "'"),
                  0)
            << f.path << "/" << f.file;
    }
    // A file the snapshot does not hold is an error, and nothing is left behind.
    std::string missing = t->run("cloud file " + snapshot + " docs nothere " + fetched.path());
    EXPECT_EQ(missing.find("File nothere stored"), std::string::npos) << missing;
    EXPECT_NE(missing.find("Failed to open file"), std::string::npos) << missing;
    EXPECT_NE(access(fetched.file("nothere").c_str(), F_OK), 0);

    // The backup's own events show in the log.
    std::string logs = t->run("logs");
    EXPECT_NE(logs.find("Info    - A backup or restore ended \r\n"), std::string::npos) << logs;
    EXPECT_TRUE(std::regex_search(logs, std::regex("\n" + stamp + " "))) << logs;

    EXPECT_EQ(t->run("services"),
              "services\r\nUsage: services connect / attach <server> <user> <password>\r\n% Command failed\r\n\r\n");

    std::string why;
    if (d.standInsMounted(why)) {
        EXPECT_EQ(t->run("snap level 4"), "snap level 4\r\nSetting snapshot debug level to \"4\"\r\n\r\n");
        EXPECT_EQ(readFile(d.standIns.file("snapshot.log")), "debug 4\n");
    } else {
        printf("snap level not run: no private mounts: %s\n", why.c_str());
    }

    t.reset();
    expectCleanExit(d);
}

// A word other than start or cancel did nothing and answered OK; a cancel
// with no restore running answered OK as if one had been cancelled, and said
// nothing of a queued one, which it leaves to start.
TEST(ZylordWholeCliTest, CloudRestoreSaysWhatItDidWithEachWord) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a.bin", cloudtest::randomBytes(200000, 3));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_EQ(end.message, "Completed successfully") << d.daemon->output();
    const std::string snapshot = runchecks::newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    const std::string usage = "Usage: cloud restore <start/cancel> snapshot <snapshot>\r\n";
    for (const char* line : {"cloud restore strat", "cloud restore stop", "cloud restore snapshot 5"})
        EXPECT_EQ(answerTo(*t, line), usage + kMark) << line;
    const std::string nothing = "No restore is running: nothing to cancel";
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"), nothing + "\r\n");
    EXPECT_EQ(d.task("Restore"), DataSet::NullDataSet);

    // A backup waits at its snapshot's start; a restore queues behind it,
    // and the cancel leaves it queued.
    const std::string& state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kStartSnapshot, "backup");
    ASSERT_EQ(d.sync("start").code, 200);
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kStartSnapshot)) << d.daemon->output();
    ASSERT_EQ(unlink((d.storage() + "/docs/a.bin").c_str()), 0);
    // The answer names the snapshot it takes.
    const std::string named = answerTo(*t, "cloud restore start snapshot " + snapshot);
    EXPECT_EQ(named.rfind("Restoring snapshot " + snapshot + " of ", 0), 0u) << named;
    EXPECT_EQ(item(d.task("Restore"), "status"), "NotStarted");
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"),
              nothing + "\r\n1 queued restore not cancelled: it starts once nothing else runs\r\n");
    EXPECT_EQ(item(d.task("Restore"), "status"), "NotStarted");

    // Once the backup ends it runs, waiting for its first block: a cancel
    // now cancels it, and says nothing more.
    portalprogram::shutGate(state, cloudproto::kBlockGet, "restore");
    portalprogram::openGate(state, "backup");
    ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockGet)) << d.daemon->output();
    EXPECT_EQ(item(d.task("Restore"), "status"), "Running");
    EXPECT_EQ(answerTo(*t, "cloud restore cancel"), "");
    portalprogram::openGate(state, "restore");
    EXPECT_EQ(runchecks::awaitRestore(d), "Failed") << d.daemon->output();
    EXPECT_NE(access((d.storage() + "/docs/a.bin").c_str(), F_OK), 0);
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, CloudFileOfAFolderOrALinkFailsAndLeavesTheFileOfThatName) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub").c_str(), 0755), 0);
    d.writeFile("docs/sub/deep.txt", "deep\n");
    d.writeFile("docs/plain.txt", "plain\n");
    ASSERT_EQ(symlink("plain.txt", (d.storage() + "/docs/link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << d.daemon->output();
    ASSERT_EQ(end.message, "Completed successfully");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    TempDir into("into");
    struct Case {
        const char* path;
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"docs", "sub", "docs/sub is a folder, not a file"},
        {"docs", "link", "docs/link is a symbolic link, not a file"},
    };
    for (const Case& c : cases) {
        // A file of that name that the user keeps there.
        into.write(c.name, "kept\n");
        std::string said = t->run(std::string("cloud file ") + snapshot + " " + c.path + " " + c.name + " " +
                                  into.path());
        EXPECT_EQ(said.find("stored in"), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_EQ(readFile(into.file(c.name)), "kept\n") << c.name;
    }
    // A file still comes, whole.
    std::string said = t->run("cloud file " + snapshot + " docs plain.txt " + into.path());
    EXPECT_EQ(firstLine(said), "File plain.txt stored in " + into.path()) << said;
    EXPECT_EQ(readFile(into.file("plain.txt")), "plain\n");
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, StartOfAPausedOrUnconfiguredBackupFailsSayingWhy) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(d.start());
    // No backup settings yet: nothing to start, stop, pause or resume.
    for (const char* name : {"start", "cancel", "pause", "resume"}) {
        wirebytes::Response r = d.sync(name);
        EXPECT_NE(r.code, 200) << name << ": " << r.body;
        EXPECT_NE(r.body.find("No backup is configured"), std::string::npos) << name << ": " << r.body;
    }
    {
        std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
        ASSERT_TRUE(t->ready());
        EXPECT_EQ(firstLine(t->run("cloud backup start")), "No backup is configured");
    }
    ASSERT_EQ(d.stop(), 0);

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_EQ(d.sync("pause").code, 200);
    int before = d.ends();
    wirebytes::Response r = d.sync("start");
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find("The backup is paused"), std::string::npos) << r.body;
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    EXPECT_EQ(firstLine(t->run("cloud backup start")), "The backup is paused: resume it to start one");
    // Resumed, the same start runs.
    ASSERT_EQ(d.sync("resume").code, 200);
    ASSERT_EQ(d.ends(), before);
    runchecks::RunEnd end = runchecks::backup(d);
    EXPECT_TRUE(end.ended) << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, SnapshotToolThatFailsAndAConnectWithoutAccountSayTheyDidNothing) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());

    // Words that name nothing are refused, not answered as done.
    EXPECT_EQ(firstLine(t->run("portal fetch /x")), "Usage: portal get|exec url [cmdname params]");
    EXPECT_EQ(firstLine(t->run("cloud backup strat")),
              "Usage: cloud backup <init/start/cancel/pause/resume> <shared secret(only in init)>");

    // No portal account: nothing to reconnect.
    const std::string noAccount = "No portal account is configured: nothing to connect to";
    EXPECT_EQ(firstLine(t->run("services connect")), noAccount);
    wirebytes::Response r = d.c().call(3, "/status/services", command("reconnect", {}));
    EXPECT_NE(r.code, 200) << r.body;
    EXPECT_NE(r.body.find(noAccount), std::string::npos) << r.body;

    std::string why;
    if (d.standInsMounted(why)) {
        // The tool refuses the level: the line says so after its first.
        d.standIns.write("snapshot", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/snapshot.log\"\nexit 3\n");
        std::string said = t->run("snap level 9");
        EXPECT_NE(said.find("Setting snapshot debug level to \"9\"\r\nThe snapshot tool /usr/sbin/snapshot failed "
                            "with status 3: level not set\r\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(readFile(d.standIns.file("snapshot.log")), "debug 9\n");
    } else {
        printf("snap level not run: no private mounts: %s\n", why.c_str());
    }
    t.reset();
    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, AStalledPortalHoldsACloudCommandOnlyForTheBoundedWait) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    // The portal never answers the second and third snapshot listings (the
    // first is the test's own), the first folder listing and the first
    // block read.
    CliBackupDaemon d({"150:2:hold", "150:3:hold", "180:1:hold", "40:1:hold"}, {{"ZYLOR_PORTAL_REPLY_WAIT", "3"}});
    d.writeFile("docs/a", textBytes(10));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_TRUE(d.backup().ended) << d.daemon->output();
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    wholecli::Heartbeats beats(d.watchdog());
    ASSERT_TRUE(waitUntil([&] { beats.take(50); return beats.beats() > 0; }, std::chrono::seconds(10)));

    // The answer to a line sent at sent, taking heartbeats meanwhile; how
    // long it took.
    auto awaitAnswer = [&](long long sent, long long& took) {
        bool answered = false;
        for (Deadline limit(std::chrono::seconds(60)); !answered && !limit.passed();) {
            beats.take();
            answered = t->answered(std::chrono::milliseconds(50));
        }
        took = RealTime::monotonicMs() - sent;
        return answered ? t->said() : "(no prompt)";
    };

    long long sent = RealTime::monotonicMs();
    t->send("cloud listsnapshots");
    // The loop waits for the portal once the heartbeat misses a beat; a
    // request that comes then is answered once the wait has ended.
    ASSERT_TRUE(waitUntil([&] { beats.take(50); return beats.sinceLastMs() > 1500; }, std::chrono::seconds(20)));
    long long asked = RealTime::monotonicMs();
    EXPECT_EQ(d.c().call(0, "/proc/backup/status", "", std::chrono::seconds(30)).code, 200);
    long long apiTook = RealTime::monotonicMs() - asked;
    long long took = 0;
    std::string said = awaitAnswer(sent, took);
    EXPECT_EQ(said, "cloud listsnapshots\r\nNo reply from the portal within 3 seconds\r\n% Command failed\r\n\r\n");
    // No answer before the daemon's own wait of 3 seconds from the line can
    // end, the API's neither (however late the test asked); that the wait
    // was the daemon's 3 seconds, not the unshortened minute, its answer says.
    EXPECT_GE(took, 2500);
    EXPECT_GE(asked + apiTook - sent, 2500);

    // The heartbeat goes on.
    int before = beats.beats();
    EXPECT_TRUE(waitUntil([&] { beats.take(50); return beats.beats() > before; }, std::chrono::seconds(10)));
    printf("cloud listsnapshots on a stalled portal: answered in %lld ms; an API GET meanwhile in %lld ms; "
           "longest heartbeat gap %lld ms\n",
           took, apiTook, beats.longestGapMs());

    // The other commands that wait for the portal end alike; a listing that
    // fails says why.
    TempDir fetched("fetched");
    struct Stall {
        std::string line;
        std::string answer;
    };
    const Stall stalls[] = {
        {"cloud list /",
         "Failed to list the cloud folder contents: No reply from the portal within 3 seconds\r\n"
         "% Command failed\r\n"},
        {"cloud file " + snapshot + " docs a " + fetched.path(),
         "Failed to open file\r\nopen file failed\r\nFailed to get file\r\n"
         "No reply from the portal within 3 seconds\r\n% Command failed\r\n"},
    };
    for (const Stall& s : stalls) {
        t->send(s.line);
        said = awaitAnswer(RealTime::monotonicMs(), took);
        EXPECT_EQ(said, s.line + "\r\n" + s.answer + "\r\n");
        EXPECT_GE(took, 2500) << s.line;
    }

    EXPECT_NE(access(fetched.file("a").c_str(), F_OK), 0);
    // The status tree's listing through the API too, with an error.
    long long listAsked = RealTime::monotonicMs();
    wirebytes::Response listed = d.c().call(0, "/proc/backup/snapshots", "", std::chrono::seconds(60));
    took = RealTime::monotonicMs() - listAsked;
    EXPECT_NE(listed.code, 200) << listed.body;
    EXPECT_NE(listed.body.find("No reply from the portal within 3 seconds"), std::string::npos) << listed.body;
    EXPECT_GE(took, 2500);

    // The management connection still serves: the late answers, if any,
    // are dropped, and the same commands go through now.
    EXPECT_EQ(t->run("cloud listsnapshots"), "cloud listsnapshots\r\nList snapshots: \r\n" + snapshot + "\r\n\r\n");
    std::string line = "cloud file " + snapshot + " docs a " + fetched.path();
    EXPECT_EQ(t->run(line), line + "\r\nFile a stored in " + fetched.path() + "\r\n\r\n");
    EXPECT_EQ(shell("cmp -s '" + d.storage() + "/docs/a' '" + fetched.file("a") + "'"), 0);
    EXPECT_EQ(get(d.c(), "/status/services/ZYLORPortal/connectionState").value(""), "Connected");

    t.reset();
    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, DuringALargeBackupTheApiAndTheHeartbeatStayResponsive) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/large", randomBytes(kLongerFile, 7));
    d.writeFile("media/small", textBytes(100));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    wholecli::Heartbeats beats(d.watchdog());

    // The snapshot's end waits at the portal until ten answers were had
    // while the run went on, however fast the machine.
    const std::string state = d.state.path();
    portalprogram::shutGate(state, cloudproto::kEndSnapshot, "end");
    bool opened = false;
    int before = d.ends();
    ASSERT_EQ(d.sync("start").code, 200);
    std::vector<long long> latencies;
    bool ended = false;
    Deadline deadline(std::chrono::seconds(300));
    for (int i = 0; !ended && !deadline.passed(); ++i) {
        long long asked = RealTime::monotonicMs();
        wirebytes::Response r = d.c().call(0, "/proc/backup/backupStatus");
        long long took = RealTime::monotonicMs() - asked;
        ASSERT_EQ(r.code, 200);
        beats.take();
        std::string running = item(DataSet::fromXML(r.body), "backupProgress/status");
        if (running == "Running") latencies.push_back(took);
        if (!opened && latencies.size() >= 10) {
            portalprogram::openGate(state, "end");
            opened = true;
        }
        if (i % 10 == 0) ended = d.ends() > before && item(d.task("Backup"), "status") != "Running";
        RealTime::sleepMs(10);
    }
    ASSERT_TRUE(ended) << d.daemon->output();
    EXPECT_EQ(d.lastSync("lastSyncResult"), "Completed successfully");
    long long p99 = percentile(latencies, 0.99);
    printf("API GET during the backup: %zu requests, median %lld ms, 99th percentile %lld ms, max %lld ms; "
           "%d heartbeats, longest gap %lld ms\n",
           latencies.size(), percentile(latencies, 0.5), p99, percentile(latencies, 1.0), beats.beats(),
           beats.longestGapMs());
    // The snapshot's end was held until ten answers came while the run went
    // on: the loop answered during the run whatever the machine's speed
    // (the figures above are for a reader, not a bound).
    EXPECT_GE(latencies.size(), 10u);

    expectCleanExit(d);
}

TEST(ZylordWholeCliTest, SigtermDuringABackupLosesNothingAndTheNextStartBacksUpAndRestores) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/large", randomBytes(kLargeFile, 11));
    for (int i = 0; i < 20; ++i) d.writeFile("docs/small" + std::to_string(i), textBytes(50 + i));
    d.writeFile("media/clip", randomBytes(200000, 12));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());

    // In the middle of the run: some bytes have gone, not all. The portal
    // holds a block put at a time until that many have, and the last one
    // held until the daemon is leaving its loop; the next put waits at its
    // gate before the one before opens, so the run can't pass the test.
    const std::string state = d.state.path();
    auto putGate = [](int round) { return "put." + std::to_string(round); };
    int round = 0;
    portalprogram::shutGate(state, cloudproto::kBlockPut, putGate(round));
    ASSERT_EQ(d.sync("start").code, 200);
    std::string sent;
    for (;; ++round) {
        ASSERT_LT(round, 100000);
        ASSERT_TRUE(portalprogram::awaitGate(state, cloudproto::kBlockPut)) << d.daemon->output();
        DataSet task = d.task("Backup");
        ASSERT_EQ(item(task, "status"), "Running") << d.daemon->output();
        sent = item(task, "result/transferredSize");
        if (sent != "(absent)" && sent != "(null)" && std::stoll(sent) >= (4 << 20)) break;
        portalprogram::shutGate(state, cloudproto::kBlockPut, putGate(round + 1));
        portalprogram::openGate(state, putGate(round));
    }
    printf("SIGTERM with %s of %zu bytes sent\n", sent.c_str(), kLargeFile);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(d, [&] { portalprogram::openGate(state, putGate(round)); }));

    // The caches open whole.
    for (const char* share : {"docs", "media"})
        EXPECT_EQ(integrity(d.storage() + "/" + share + "/.zylor/cloudCache.db"), "ok") << share;

    // The store loads with the settings made before, and the device logs in
    // and attaches its folder by itself.
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_NE(d.daemon->output().find("Configuration loaded"), std::string::npos) << d.daemon->output();
    EXPECT_EQ(d.daemon->output().find("(40002)"), std::string::npos) << d.daemon->output();  // not reset
    EXPECT_EQ(item(get(d.c(), "/config/services"), "user"), "alice");
    EXPECT_EQ(item(get(d.c(), "/config/backup"), "encryptionMode"), "None");
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();

    // The attach runs the interrupted backup again, and may have begun
    // before the test's start: the run under way is the one judged.
    const daemonruns::RunEnd end = d.backup(std::chrono::seconds(300));
    ASSERT_TRUE(end.ended) << end.message << "\n" << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());

    // Restored into emptied shares, they are what was backed up.
    TempDir copy("backed-up");
    ASSERT_EQ(shell("cp -a '" + d.storage() + "/docs' '" + d.storage() + "/media' '" + copy.path() + "/'"), 0);
    for (const char* share : {"docs", "media"})
        ASSERT_EQ(shell("find '" + d.storage() + "/" + share + "' -mindepth 1 -maxdepth 1 ! -name .zylor -exec rm -rf {} +"),
                  0);
    EXPECT_EQ(d.restore(snapshot, "Overwrite", {}, std::chrono::seconds(300)), "Completed")
        << d.daemon->output();
    for (const char* share : {"docs", "media"})
        EXPECT_EQ(shell("diff -r --no-dereference -x .zylor '" + copy.path() + "/" + share + "' '" + d.storage() + "/" +
                        share + "'"),
                  0)
            << share;

    expectCleanExit(d);
}

// A share's cache damaged while the daemon is idle (its first 4 KiB
// overwritten, as a disk error does) after a file of the share was
// deleted: the next backup rebuilds the cache from the cloud, sends the
// deletion and completes, and its snapshot no longer holds the file, as the
// cached listing shows it and as a restore brings it back. A listing that
// meets such damage lists what the cloud holds, never an empty cache.
TEST(ZylordWholeCliTest, CacheDamagedWhileIdleIsRebuiltBeforeABackupOrAListingUsesIt) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const long kFiles = 200;
    for (long i = 0; i < kFiles; ++i) d.writeFile("docs/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    d.writeFile("docs/gone.txt", "deleted before the next backup\n");
    d.writeFile("media/clip", randomBytes(9000, 3));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    runchecks::RunEnd first = runchecks::backup(d);
    ASSERT_TRUE(first.ended) << d.daemon->output();
    ASSERT_EQ(first.message, "Completed successfully");

    const std::string cache = d.storage() + "/docs/.zylor/cloudCache.db";
    ASSERT_EQ(unlink((d.storage() + "/docs/gone.txt").c_str()), 0);
    ASSERT_TRUE(cloudtest::damageHead(cache));
    runchecks::RunEnd second = runchecks::backup(d);
    ASSERT_TRUE(second.ended) << d.daemon->output();
    EXPECT_EQ(second.message, "Completed successfully");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());

    // The newest snapshot is listed from the cache.
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    auto listed = [&](std::string& answer) {
        answer = t->run("cloud list docs " + snapshot);
        const std::regex file("<f[0-9]+>");
        return std::distance(std::sregex_iterator(answer.begin(), answer.end(), file), std::sregex_iterator());
    };
    std::string answer;
    EXPECT_EQ(listed(answer), kFiles) << answer;
    EXPECT_EQ(answer.find("gone.txt"), std::string::npos) << answer;

    // Damaged again while idle: the listing rebuilds the cache first.
    ASSERT_TRUE(cloudtest::damageHead(cache));
    EXPECT_EQ(listed(answer), kFiles) << answer;
    EXPECT_EQ(answer.find("gone.txt"), std::string::npos) << answer;
    t.reset();
    EXPECT_EQ(integrity(cache), "ok");

    // What the portal's snapshot holds: restored into emptied shares, they
    // are as they were backed up, without the deleted file.
    TempDir copy("backed-up");
    runchecks::copyShares(d, copy.path());
    EXPECT_EQ(runchecks::restoreMatches(d, snapshot, copy.path()), "yes") << d.daemon->output();
    EXPECT_NE(access((d.storage() + "/docs/gone.txt").c_str(), F_OK), 0);
    expectCleanExit(d);
}

namespace {

// Backed up, docs/gone.txt deleted, the daemon stopped: as the daemon left
// docs' cache at a power cut or a reboot.
void backedUpThenDown(CliBackupDaemon& d, unsigned seed) {
    for (int i = 0; i < 20; ++i) d.writeFile("docs/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    d.writeFile("docs/gone.txt", "deleted while the daemon was down\n");
    d.writeFile("media/clip", randomBytes(9000, seed));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();
    ASSERT_EQ(unlink((d.storage() + "/docs/gone.txt").c_str()), 0);
    const int exit = d.stop();
    ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << d.daemon->output();
}

// Started again, a file written into docs, then a backup.
runchecks::RunEnd upWithANewFileAndBackup(CliBackupDaemon& d) {
    d.start();
    if (::testing::Test::HasFatalFailure() || !d.awaitOK()) return runchecks::RunEnd();
    d.writeFile("docs/new after restart.txt", "written after the restart\n");
    return runchecks::backup(d);
}

// The newest snapshot, restored into emptied shares, is what they held:
// the new file, not the deleted one.
void expectNewestSnapshotIsTheShares(CliBackupDaemon& d) {
    const std::string snapshot = newestSnapshot(d);
    ASSERT_FALSE(snapshot.empty());
    TempDir copy("backed-up");
    runchecks::copyShares(d, copy.path());
    EXPECT_EQ(runchecks::restoreMatches(d, snapshot, copy.path()), "yes") << d.daemon->output();
    EXPECT_NE(access((d.storage() + "/docs/gone.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((d.storage() + "/docs/new after restart.txt").c_str(), F_OK), 0);
}

}  // namespace

// A share's cache damaged while the daemon was down, with no journal beside
// it, starts anew as the daemon starts: the first backup rebuilds it from
// the cloud and completes, its snapshot without the file deleted before and
// with the one written since.
TEST(ZylordWholeCliTest, CacheDamagedWhileDownIsRebuiltAndTheFirstBackupCompletes) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(backedUpThenDown(d, 5));
    const std::string cache = d.storage() + "/docs/.zylor/cloudCache.db";
    ASSERT_NE(access((cache + "-journal").c_str(), F_OK), 0);
    ASSERT_TRUE(cloudtest::damageHead(cache));

    runchecks::RunEnd end = upWithANewFileAndBackup(d);
    ASSERT_TRUE(end.ended) << end.message << "\n" << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    EXPECT_EQ(integrity(cache), "ok");
    expectNewestSnapshotIsTheShares(d);
    expectCleanExit(d);
}

// A share's cache that can't be opened and is not damaged (a database of
// another shape put in its place while the daemon was down) fails every
// backup with why, until "cloud clearcache" clears it: the next backup
// rebuilds it and completes.
TEST(ZylordWholeCliTest, ClearCacheClearsACacheThatCouldNotBeOpened) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    ASSERT_NO_FATAL_FAILURE(backedUpThenDown(d, 6));
    const std::string cache = d.storage() + "/docs/.zylor/cloudCache.db";
    ASSERT_EQ(unlink(cache.c_str()), 0);
    ASSERT_EQ(shell("sqlite3 '" + cache + "' \"CREATE TABLE files (path TEXT, name TEXT);\""), 0);

    runchecks::RunEnd refused = upWithANewFileAndBackup(d);
    ASSERT_TRUE(refused.ended) << refused.message << "\n" << d.daemon->output();
    EXPECT_EQ(refused.message,
              "Backup failed: The share docs has no usable cache: Failed to create mInsertCacheDB command");
    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    EXPECT_EQ(t->run("cloud clearcache"),
              "cloud clearcache\r\ndocs: cache could not be opened (Failed to create mInsertCacheDB command): started "
              "anew; the next backup rebuilds it from the cloud\r\nmedia: cache cleared; the next backup rebuilds it "
              "from the cloud\r\n\r\n");
    t.reset();
    runchecks::RunEnd end = runchecks::backup(d);
    ASSERT_TRUE(end.ended) << end.message << "\n" << d.daemon->output();
    EXPECT_EQ(end.message, "Completed successfully");
    expectNewestSnapshotIsTheShares(d);
    expectCleanExit(d);
}

// A share's cache folder made a file while the daemon was down: the next
// backup fails naming it, yet its snapshot holds the share's files of the
// backup before. The newest snapshot lists them from the portal, with its id
// or without, and its top lists every share it holds; the share whose cache
// is whole is still listed from its cache. A listing that can't be made says
// why instead of listing nothing.
TEST(ZylordWholeCliTest, AShareWithoutAUsableCacheIsListedFromThePortalAndAFailedListingSaysWhy) {
    ZYLOR_IN_NET_NAMESPACE();
    ASSERT_EQ(access(wholecli::kTelnet, X_OK), 0) << "telnet is not installed (scripts/install-deps.sh)";
    CliBackupDaemon d;
    d.writeFile("docs/report.txt", textBytes(40));
    ASSERT_EQ(mkdir((d.storage() + "/docs/sub").c_str(), 0755), 0);
    d.writeFile("docs/sub/deep.txt", textBytes(5));
    d.writeFile("media/clip", randomBytes(9000, 5));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    // No retry of the failed backup below takes the caches under the listings.
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const runchecks::RunEnd good = runchecks::backup(d);
    ASSERT_EQ(good.message, "Completed successfully") << d.daemon->output();
    const std::string first = newestSnapshot(d);

    ASSERT_NO_FATAL_FAILURE(expectCleanExit(d));
    const std::string folder = d.storage() + "/docs/.zylor";
    ASSERT_EQ(shell("rm -rf '" + folder + "'"), 0);
    d.writeFile("docs/.zylor", "not a folder\n");
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    const runchecks::RunEnd failed = runchecks::backup(d);
    ASSERT_TRUE(failed.ended) << d.daemon->output();
    EXPECT_EQ(failed.message,
              "Backup failed: The share docs has no usable cache: The folder " + folder + " is no folder: refused");
    const std::string snapshot = newestSnapshot(d);
    ASSERT_NE(snapshot, first);

    std::unique_ptr<wholecli::TelnetSession> t = d.telnet();
    ASSERT_TRUE(t->ready());
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    struct Listing {
        std::string path;
        std::string snapshot;                // "" for the newest, by default
        std::vector<std::string> entries;    // patterns of the lines
        bool fromCache;
    };
    const Listing listings[] = {
        {"docs", "", {" +[0-9]+ S <report.txt>", " {7} S <sub>"}, false},
        {"/docs", snapshot, {" +[0-9]+ S <report.txt>", " {7} S <sub>"}, false},
        {"docs/sub", snapshot, {" +[0-9]+ S <deep.txt>"}, false},
        {"/", "", {" {7} S <docs>", " {7} S <media>"}, false},
        {"/", snapshot, {" {7} S <docs>", " {7} S <media>"}, false},
        {"media", snapshot, {"   9000 S <clip>"}, true},
        {"/media/", "", {"   9000 S <clip>"}, true},
    };
    for (const Listing& l : listings) {
        const std::string line = "cloud list " + l.path + (l.snapshot.empty() ? "" : " " + l.snapshot);
        const size_t from = runchecks::transcript(d).size();
        const std::string answer = t->run(line);
        EXPECT_EQ(answer.find(line + "\r\nListing of " + l.path + ":\n\n"), 0u) << answer;
        for (const std::string& entry : l.entries) {
            std::string pattern = std::regex_replace(entry, std::regex(" S "), " " + stamp + " ");
            EXPECT_TRUE(std::regex_search(answer, std::regex("\n" + pattern + "\n"))) << entry << "\n" << answer;
        }
        EXPECT_EQ(runchecks::requestsByType(runchecks::transcript(d), from)[cloudproto::kGZipList],
                  l.fromCache ? 0 : 1)
            << line;
    }

    // Refused by the portal: the listing says why, and nothing else.
    for (const std::string& line :
         {std::string("cloud list docs"), "cloud list / " + snapshot, "cloud list media " + first}) {
        runchecks::setFault(d, cloudproto::kGZipList, "error=1500");
        EXPECT_EQ(t->run(line),
                  line + "\r\nFailed to list the cloud folder contents: Scripted failure\r\n% Command failed\r\n\r\n");
        EXPECT_FALSE(runchecks::faultPending(d, cloudproto::kGZipList)) << line;
    }

    t.reset();
    expectCleanExit(d);
}

// A share's cache damaged, or removed, while a backup uses it (held at the
// portal's gate as its snapshot starts) fails the run with the reason, as
// its next write meets it, instead of sending no deletion and completing,
// or leaving the share out as if its volume were read-only; the next backup
// rebuilds the cache and leaves the deleted file out of its snapshot.
TEST(ZylordWholeCliTest, CacheStartedAnewUnderABackupFailsItAndTheNextDeletes) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    for (int i = 0; i < 20; ++i) d.writeFile("docs/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    d.writeFile("media/clip", randomBytes(9000, 4));
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    const std::string cache = d.storage() + "/docs/.zylor/cloudCache.db";
    auto damaged = [&] { return cloudtest::damageHead(cache); };
    auto removed = [&] { return unlink(cache.c_str()) == 0; };
    const struct {
        const char* what;
        int heldAt;  // the request the run waits at while the cache is hit
        std::function<bool()> act;
        const char* reason;
    } cases[] = {
        {"damaged", cloudproto::kStartSnapshot, damaged, "The cloud cache was damaged and started anew"},
        {"removed", cloudproto::kStartSnapshot, removed, "The cloud cache of share docs was removed while in use"},
        {"removed as a file is sent", cloudproto::kCommitFileTransaction, removed,
         "The cloud cache of share docs was removed while in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d.writeFile("docs/gone.txt", "deleted before the next backup\n");
        ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();

        ASSERT_EQ(unlink((d.storage() + "/docs/gone.txt").c_str()), 0);
        d.writeFile("docs/new " + std::string(c.what), "sent by the run that meets the cache\n");
        const std::string state = d.state.path();
        portalprogram::shutGate(state, c.heldAt, "open.start");
        int before = d.ends();
        ASSERT_EQ(d.sync("start").code, 200);
        ASSERT_TRUE(portalprogram::awaitGate(state, c.heldAt)) << d.daemon->output();
        ASSERT_TRUE(c.act());
        portalprogram::openGate(state, "open.start");
        ASSERT_TRUE(d.awaitEnd(before)) << d.daemon->output();
        ASSERT_TRUE(d.awaitOK());
        EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "TransientError");
        EXPECT_NE(runchecks::history(d, "syncLastStatus/lastSyncResult").find(c.reason), std::string::npos)
            << runchecks::history(d, "syncLastStatus/lastSyncResult");

        runchecks::RunEnd next = runchecks::backup(d);
        ASSERT_TRUE(next.ended) << d.daemon->output();
        EXPECT_EQ(next.message, "Completed successfully");
        EXPECT_EQ(integrity(cache), "ok");
        TempDir copy("backed-up");
        runchecks::copyShares(d, copy.path());
        EXPECT_EQ(runchecks::restoreMatches(d, newestSnapshot(d), copy.path()), "yes") << d.daemon->output();
        EXPECT_NE(access((d.storage() + "/docs/gone.txt").c_str(), F_OK), 0);
    }
    expectCleanExit(d);
}
