/*
 * Checks the look-ups against the machine's own user and group database, where root must have id 0
 * and nobody 65534. The failure cases expect a return of 1 and output ids that keep their starting
 * value. The priority test works on a live child process and then on the same pid after the child
 * is gone.
 */
#include "libagent/Accounts.h"

#include "libagent/ExecAndWait.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

TEST(AccountsTest, CredentialsOfKnownUsers) {
    LogCapture log;
    ZYCredentials creds;
    // The junk bytes expose a field that the look-up fails to set, which a record that started as
    // zeros would hide.
    memset(&creds, 0xAB, sizeof(creds));
    ASSERT_EQ(ZYGetCredsByName("root", &creds), 0);
    EXPECT_EQ(creds.uid, 0u);
    EXPECT_EQ(creds.gid, 0u);
    EXPECT_EQ(creds.ngroups, 0);
    EXPECT_EQ(creds.groups[0], 0u);  // the record is zeroed first
    EXPECT_TRUE(log.contains("ZYGetCredsByName: uClibc does not have getgrouplist()"));

    ASSERT_EQ(ZYGetCredsByUID(65534, &creds), 0);
    EXPECT_EQ(creds.uid, 65534u);
    EXPECT_TRUE(log.contains("ZYGetCredsByUID: uClibc does not have getgrouplist()"));

    uid_t uid = 1;
    EXPECT_EQ(ZYUserNameToUID("nobody", &uid), 0);
    EXPECT_EQ(uid, 65534u);
    gid_t gid = 1;
    EXPECT_EQ(ZYGroupNameToGID("root", &gid), 0);
    EXPECT_EQ(gid, 0u);
    EXPECT_GT(getPwentBufSize(), 0);
}

TEST(AccountsTest, UnknownNamesFail) {
    LogCapture log;
    ZYCredentials creds;
    EXPECT_EQ(ZYGetCredsByName("no-such-user-zy", &creds), 1);
    EXPECT_TRUE(log.contains("ZYGetCredsByName: cannot resolve user no-such-user-zy"));
    EXPECT_EQ(ZYGetCredsByUID(4000000000u, &creds), 1);
    uid_t uid = 7;
    EXPECT_EQ(ZYUserNameToUID("no-such-user-zy", &uid), 1);
    EXPECT_EQ(uid, 7u);
    gid_t gid = 7;
    EXPECT_EQ(ZYGroupNameToGID("no-such-group-zy", &gid), 1);
    EXPECT_EQ(gid, 7u);
}

TEST(AccountsTest, SetsProcessPriority) {
    const char* args[] = {"30"};
    int pid = 0;
    ASSERT_EQ(RSDoExecAndWait("/bin/sleep", args, 1, 0, 0, false, &pid, nullptr), 0);
    // Lies outside the nice range of -20 to 19, so it cannot be mistaken for a value that was
    // read.
    int old = -100;
    EXPECT_EQ(ZYSetProcessPrioriry(pid, 7, &old), 0);
    EXPECT_EQ(old, getpriority(PRIO_PROCESS, 0));  // inherited from us
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 7);
    // 7 and then 9 go upwards from the usual 0, since lowering a nice value takes privilege.
    EXPECT_EQ(ZYSetProcessPrioriry(pid, 9, nullptr), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 9);
    kill(pid, SIGKILL);
    // A killed child keeps its pid as a zombie until it is reaped, and the checks below need a pid
    // without a process.
    waitpid(pid, nullptr, 0);

    LogCapture log;
    old = -100;
    EXPECT_EQ(ZYSetProcessPrioriry(pid, 7, &old), 1);
    EXPECT_EQ(old, -100);
    EXPECT_TRUE(log.contains("Failed to get priority of process " + std::to_string(pid)));
    // Without oldPriority the read is skipped, so here setpriority itself reports the failure;
    // errno 3 is ESRCH, no such process.
    EXPECT_EQ(ZYSetProcessPrioriry(pid, 7, nullptr), 1);
    EXPECT_TRUE(log.contains("Failed to set priority to process " + std::to_string(pid) +
                             " - errno 3"));
}

}  // namespace
