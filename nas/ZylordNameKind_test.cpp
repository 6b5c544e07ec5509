// The whole daemon against the test portal program with a share made again
// after it was gone, where the first thing the user saves has the name of
// one of the backup's folders (a file named photos where photos/ was), or
// the other way (a folder where a file was). The run the restart repeats
// keeps what the share lacks, but never below the user's file: the
// snapshot holds one entry at a name, and its words say what went. The
// restore the answer names then leaves the user's file as it is, into the
// share and into it emptied, every folder with the snapshot's mode.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/TwoShareFixture.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/Deadline.h"
#include "testsupport/NetNamespace.h"

using daemonruns::has;
using wholecli::CliBackupDaemon;
using zylorctl::ctl;
using zylorctl::CtlRun;

namespace {

const char* const kUsersFile = "the user's file, saved first.\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode bits, 0 when there is nothing; and whether it is a folder.
unsigned modeOf(const std::string& path, bool* folder = nullptr) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (folder != nullptr) *folder = S_ISDIR(st.st_mode);
    return st.st_mode & 07777;
}

// The names a `cloud list` answer shows, each as "<name>".
int listed(const std::string& answer) {
    int n = 0;
    for (size_t at = answer.find(" <"); at != std::string::npos; at = answer.find(" <", at + 1)) ++n;
    return n;
}

}  // namespace

// The recipe `gone-for-good` of docs/backup.md, the share's new first
// file named as its backup's folder photos/, and a new folder named as
// its backup's file notes.txt.
TEST(ZylordNameKindTest, AFileWhereTheBackupHeldAFolderStaysThroughTheRunAndTheRestoreItNames) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string media = d.storage() + "/media";
    ASSERT_EQ(mkdir((media + "/photos").c_str(), 0750), 0);
    ASSERT_EQ(chmod((media + "/photos").c_str(), 0750), 0);
    for (int i = 0; i < 5; ++i) d.writeFile("media/photos/p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    d.writeFile("media/notes.txt", "notes\n");
    d.writeFile("docs/d.txt", "document\n");
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    CtlRun setup = ctl(d, "setup --server 127.0.0.1 --user alice --password wonderland --dir docs --dir media "
                          "--every-hours 24");
    ASSERT_EQ(setup.code, 0) << setup.output;
    ASSERT_NO_FATAL_FAILURE(d.holdRetries());
    runchecks::RunEnd first = runchecks::backup(d);
    ASSERT_EQ(first.message, "Completed successfully") << d.daemon->output();
    const std::string held = d.newestSnapshot();

    ASSERT_EQ(runchecks::shell("rm -rf '" + media + "'"), 0);
    CtlRun failed = ctl(d, "backup --start");
    EXPECT_EQ(failed.code, 1) << failed.output;
    ASSERT_EQ(mkdir(media.c_str(), 0755), 0);
    // The first things saved: a file named as the backup's folder, a
    // folder named as its file.
    d.writeFile("media/photos", kUsersFile);
    ASSERT_EQ(mkdir((media + "/notes.txt").c_str(), 0705), 0);
    ASSERT_EQ(chmod((media + "/notes.txt").c_str(), 0705), 0);
    d.writeFile("media/notes.txt/inside", "inside\n");
    ASSERT_EQ(d.stop(), 0) << d.daemon->output();
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(d.awaitOK()) << d.daemon->output();
    ASSERT_TRUE(d.awaitEnd(0)) << "waiting for the backup the restart runs again\n" << d.daemon->output();
    // Nothing is kept below the user's file, and that is said.
    EXPECT_EQ(d.lastSync("lastSyncRC"), "TransientError");
    const std::string said = d.lastSync("lastSyncResult");
    EXPECT_TRUE(has(said, "The share media holds a file where its backup held a folder: photos; 5 entries of its "
                          "backup below it are not in this snapshot (the snapshots before keep them)"))
        << said;
    EXPECT_FALSE(has(said, "lacks")) << said;
    const std::string newest = d.newestSnapshot();
    ASSERT_NE(newest, held);
    const std::string cli = "cli --port " + zylorctl::cliPort(d) + " ";
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list media " + newest + "'").output), 2);
    const std::string photos = ctl(d, cli + "'cloud list media/photos " + newest + "'").output;
    EXPECT_FALSE(has(photos, "p0.jpg")) << photos;
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list media/notes.txt " + newest + "'").output), 1);
    EXPECT_EQ(listed(ctl(d, cli + "'cloud list media/photos " + held + "'").output), 5);

    // The next run the user did not start has nothing left to say.
    ASSERT_EQ(runchecks::backup(d).message, "Completed successfully") << d.daemon->output();

    // The restore the answer named, into the share, then into it emptied:
    // the user's file and folder as they were saved.
    for (bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "into the share emptied" : "into the share");
        if (emptied) {
            ASSERT_EQ(runchecks::shell("cd '" + media + "' && rm -rf photos notes.txt"), 0);
        }
        CtlRun restored = ctl(d, "restore media");
        EXPECT_EQ(restored.code, 0) << restored.output;
        EXPECT_TRUE(has(restored.output, "Restore completed")) << restored.output;
        bool folder = true;
        EXPECT_EQ(readAll(media + "/photos"), kUsersFile);
        EXPECT_NE(modeOf(media + "/photos", &folder), 0u);
        EXPECT_FALSE(folder);
        EXPECT_EQ(modeOf(media + "/notes.txt", &folder), 0705u);
        EXPECT_TRUE(folder);
        EXPECT_EQ(readAll(media + "/notes.txt/inside"), "inside\n");
        EXPECT_EQ(runchecks::shell("test $(ls -A '" + media + "' | grep -vx .zylor | wc -l) -eq 2"), 0)
            << runchecks::shell("ls -la '" + media + "' >&2");
    }

    // The snapshot before, its folder photos asked for by name: made
    // private, it takes the snapshot's mode at the restore's end, never
    // wider before, while its files come.
    ASSERT_EQ(runchecks::shell("cd '" + media + "' && rm -rf photos notes.txt"), 0);
    runchecks::setFault(d, cloudproto::kBlockGet, "gate=go");
    bool folder = false;
    {
        zylorctl::Ctl restoring("restore media/photos --snapshot " + held);
        for (Deadline deadline(std::chrono::seconds(60)); modeOf(media + "/photos") == 0 && !deadline.passed();)
            zylorctl::Ctl::drain(d);
        EXPECT_EQ(modeOf(media + "/photos", &folder), 0700u);
        EXPECT_TRUE(folder);
        std::ofstream(d.state.path() + "/go") << "";
        ASSERT_TRUE(restoring.finish(d)) << restoring.output();
        EXPECT_EQ(restoring.exitCode(), 0) << restoring.output();
    }
    EXPECT_EQ(modeOf(media + "/photos", &folder), 0750u);
    EXPECT_TRUE(folder);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(readAll(media + "/photos/p" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i)) << i;
    runchecks::expectCleanExit(d);
}
