// Files and folders with extended ACLs (named users and groups) backed up
// through the whole daemon and restored with zylorctl: the ACLs are not
// kept, and what comes back gives the owning group the rights it had, not
// the ACL's mask, which the mode's group bits show while the ACL is there.
// A restore over entries that still stand with their ACLs leaves the ACLs
// as they are.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "cloud/CloudProtocol.h"
#include "nas/tests/CliBackupDaemon.h"
#include "nas/tests/RunChecks.h"
#include "nas/tests/Zylorctl.h"
#include "testsupport/NetNamespace.h"

using wholecli::CliBackupDaemon;
using zylorctl::CtlRun;
using zylorctl::ctl;

namespace {

using daemonruns::has;

mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The ACL as getfacl lists it, by numbers.
std::string aclOf(const std::string& path) {
    std::string text;
    FILE* p = popen(("getfacl -cpn '" + path + "' 2>&1").c_str(), "r");
    if (!p) return "(no getfacl)";
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
}

}  // namespace

TEST(ZylordAclRestoreTest, ARestoreGivesTheOwningGroupItsOwnRightsNotTheMask) {
    ZYLOR_IN_NET_NAMESPACE();
    CliBackupDaemon d;
    const std::string docs = d.storage() + "/docs";
    d.writeFile("docs/acl.txt", "read by the group, written by user 1000\n");
    d.writeFile("docs/plain.txt", "no ACL\n");
    ASSERT_EQ(mkdir((docs + "/shared").c_str(), 0755), 0);
    d.writeFile("docs/shared/inside.txt", "in the shared folder\n");
    ASSERT_EQ(chmod((docs + "/acl.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod((docs + "/plain.txt").c_str(), 0640), 0);
    ASSERT_EQ(runchecks::shell("setfacl -m u:1000:rw-,g:1000:r--,m::rw-,g::r-- '" + docs +
                               "/acl.txt' && setfacl -m u:1000:rwx '" + docs + "/shared'"),
              0)
        << "setfacl (package acl) is needed, on a file system with ACLs";

    struct Case {
        const char* name;   // below docs
        mode_t withAcl;     // as stat shows it while the ACL is there: the mask's group bits
        mode_t restored;    // the owning group's own rights
    };
    const Case cases[] = {
        {"acl.txt", 0664, 0644},
        {"shared", 0775, 0755},
        {"plain.txt", 0640, 0640},
    };
    for (const Case& c : cases) ASSERT_EQ(modeOf(docs + "/" + c.name), c.withAcl) << c.name;

    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    daemonruns::RunEnd backup = runchecks::backup(d);
    ASSERT_EQ(backup.rc, "OK") << backup.message;
    const std::string snapshot = d.newestSnapshot();
    ASSERT_FALSE(snapshot.empty());

    // Unchanged, the entries with ACLs are no change: nothing is sent again.
    const size_t from = runchecks::transcript(d).size();
    daemonruns::RunEnd again = runchecks::backup(d);
    ASSERT_EQ(again.rc, "OK") << again.message;
    std::map<int, int> sent = runchecks::requestsByType(runchecks::transcript(d), from);
    EXPECT_EQ(sent[cloudproto::kStartFileTransaction], 0);
    EXPECT_EQ(sent[cloudproto::kSetFolder], 0);

    // Over the entries as they stand, ACLs and all, nothing changes.
    const std::string fileAcl = aclOf(docs + "/acl.txt"), folderAcl = aclOf(docs + "/shared");
    CtlRun over = ctl(d, "restore --snapshot " + snapshot + " docs");
    EXPECT_EQ(over.code, 0) << over.output;
    EXPECT_TRUE(has(over.output, "Restore completed")) << over.output;
    EXPECT_EQ(aclOf(docs + "/acl.txt"), fileAcl);
    EXPECT_EQ(aclOf(docs + "/shared"), folderAcl);
    for (const Case& c : cases) EXPECT_EQ(modeOf(docs + "/" + c.name), c.withAcl) << c.name;

    runchecks::emptyShares(d);

    CtlRun r = ctl(d, "restore --snapshot " + snapshot + " docs");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Restore completed")) << r.output;
    for (const Case& c : cases)
        EXPECT_EQ(modeOf(docs + "/" + c.name), c.restored) << std::oct << c.name << " came back 0"
                                                            << modeOf(docs + "/" + c.name);
    EXPECT_EQ(portalprogram::slurp(docs + "/shared/inside.txt"), "in the shared folder\n");
}
