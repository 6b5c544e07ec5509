// A log written to all the time, backed up by the whole daemon through
// zylorctl: every read of it meets a write (a folder gate holds the first
// read after each opening while the test appends a line). Never stored before, it is stored as read
// rather than left out of the snapshot, and the run says so; stored once,
// it keeps that version while it stays busy, and the run says it skipped
// it. zylorctl backup exits 3 both times; the restore gives back what was
// read, a whole beginning of the log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/FolderGate.h"
#include "testsupport/NetNamespace.h"

using wholecli::CliBackupDaemon;
using zylorctl::Ctl;
using zylorctl::CtlRun;

namespace {

using daemonruns::has;

// A log and what was written to it.
class BusyLog {
public:
    BusyLog(const std::string& path, const std::string& start)
        : mFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)), mPath(path) {
        add(start);
    }
    ~BusyLog() {
        if (mFd >= 0) close(mFd);
    }
    void add(const std::string& text) {
        EXPECT_EQ(write(mFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        mWritten += text;
    }
    void line() { add("line " + std::to_string(++mLines) + " of the busy log\n"); }
    const std::string& path() const { return mPath; }
    const std::string& written() const { return mWritten; }
    int lines() const { return mLines; }

private:
    int mFd;
    std::string mPath;
    std::string mWritten;
    int mLines = 0;
};

// zylorctl backup --start to its end, a line added to the log within every
// read of it: before the first read after each opening, which the gate
// holds. (Before every read, a reader would never come to its end.)
CtlRun backupWhileBusy(CliBackupDaemon& d, FolderGate& gate, BusyLog& log) {
    Ctl c("backup --start --timeout 120");
    const int before = log.lines();
    bool opened = false;
    for (Deadline deadline(std::chrono::seconds(150)); !deadline.passed();) {
        const std::string held = gate.awaitHeld(std::chrono::milliseconds(20));
        if (held == log.path() && !gate.heldRead()) opened = true;
        if (held == log.path() && gate.heldRead() && opened) {
            log.line();
            opened = false;
        }
        if (!held.empty()) gate.pass();
        Ctl::drain(d);
        // The run has ended once zylorctl sums it up.
        if (has(c.output(), "; last successful backup ")) break;
    }
    CtlRun run = zylorctl::finished(d, c);
    EXPECT_GT(log.lines(), before) << "no read of the log was held";
    return run;
}

}  // namespace

TEST(ZylordBusyFileTest, ALogWrittenDuringEveryReadIsStoredAsReadOnceThenKeptAndEachRunSaysSo) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    d.writeFile("docs/a", "a text");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    d.holdRetries();
    // More than a small file, read ahead of its turn, holds.
    std::string start;
    while (start.size() < 300000) start += "an early line of the busy log, before any backup\n";
    // Opened before the gate: the gate would hold this process's own opening.
    BusyLog log(d.storage() + "/docs/server.log", start);
    FolderGate gate(d.storage() + "/docs", true);
    std::string why;
    if (!gate.holding(why)) GTEST_SKIP() << "no folder can be held here: " << why;

    // Never stored: stored as read, and named.
    CtlRun first = backupWhileBusy(d, gate, log);
    EXPECT_EQ(first.code, 3) << first.output;
    EXPECT_TRUE(has(first.output, "Backup result: Completed successfully [ 1 files were stored while being written (the first: "
                                     "docs/server.log) ]"))
        << first.output;
    EXPECT_EQ(runchecks::history(d, "syncLastStatus/lastSyncRC"), "CompletedWithSkippedFiles");
    const std::string snapshot1 = runchecks::newestSnapshot(d);

    // Stored once: that version is kept while the log stays busy, and the
    // run says it skipped it.
    CtlRun second = backupWhileBusy(d, gate, log);
    EXPECT_EQ(second.code, 3) << second.output;
    EXPECT_TRUE(has(second.output, "Backup result: Completed successfully [ 1 files were skipped ]"))
        << second.output;
    EXPECT_TRUE(has(second.output, "docs/server.log: File changed during processing")) << second.output;
    const std::string snapshot2 = runchecks::newestSnapshot(d);
    EXPECT_NE(snapshot2, snapshot1);
    gate.openUp();

    // The second snapshot gives back what the first read: a whole beginning
    // of the log, at least what it held before the backups.
    const std::string now = log.written();
    CtlRun restored = zylorctl::ctl(d, "restore --snapshot " + snapshot2 + " --timeout 120 docs");
    EXPECT_EQ(restored.code, 0) << restored.output;
    const std::string back = portalprogram::slurp(log.path());
    EXPECT_GE(back.size(), start.size());
    EXPECT_LT(back.size(), now.size());
    EXPECT_TRUE(now.compare(0, back.size(), back) == 0) << "not a beginning of the log, " << back.size() << " bytes";
    EXPECT_EQ(portalprogram::slurp(d.storage() + "/docs/a"), "a text");
    runchecks::expectCleanExit(d);
}
