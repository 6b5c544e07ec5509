/*
 * Tests the ACL parser on bytes built in memory, then the mode functions on real files. The
 * helpers le() and acl() write the xattr layout field by field, so the expected bytes depend
 * neither on the host's endianness nor on struct padding. The disk test needs the setfacl tool and
 * a file system with ACLs, and is skipped where the command fails.
 */
#include "common/PosixAcl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "testsupport/TempDir.h"

namespace {

struct Entry {
    uint16_t tag;
    uint16_t rights;
    uint32_t id;
};

const uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
               kOther = 0x20;
const uint32_t kNoId = 0xffffffffu;

// Appends the low bytes of v, least significant first: 0x0103 in 2 bytes becomes 03 01.
void le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The version is a parameter so that a test can build an ACL the parser must refuse.
std::string acl(const std::vector<Entry>& entries, uint32_t version = 2) {
    std::string out;
    le(out, version, 4);
    for (const Entry& e : entries) {
        le(out, e.tag, 2);
        le(out, e.rights, 2);
        le(out, e.id, 4);
    }
    return out;
}

int rights(const std::string& bytes) { return posixacl::groupRights(bytes.data(), bytes.size()); }

}  // namespace

TEST(PosixAclTest, TheOwningGroupsRightsAreItsEntryLimitedByTheMask) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int expected;
    };
    const Case cases[] = {
        {"no mask: the mode's group bits are the group's own",
         {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}},
         -1},
        {"a mask wider than the group's entry", 
         {{kUserObj, 6, kNoId}, {kUser, 6, 1000}, {kGroupObj, 4, kNoId}, {kGroup, 4, 1000},
          {kMask, 6, kNoId}, {kOther, 4, kNoId}},
         4},
        {"a mask narrower than the group's entry",
         {{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kUser, 7, 5}, {kMask, 5, kNoId},
          {kOther, 0, kNoId}},
         5},
        {"entries in any order, rights above rwx ignored",
         {{kMask, 0xff, kNoId}, {kOther, 0, kNoId}, {kGroupObj, 0x0103, kNoId}},
         3},
        {"a group with no rights", {{kGroupObj, 0, kNoId}, {kMask, 7, kNoId}}, 0},
    };
    // In the row with extra bits, 0x0103 is cut to 3 and 0xff to 7, and 3 & 7 gives 3.
    for (const Case& c : cases) EXPECT_EQ(rights(acl(c.entries)), c.expected) << c.what;
}

TEST(PosixAclTest, BytesThatAreNoAclAreRefused) {
    // 20 bytes: a 4-byte version and two entries of 8. Cut to 3 it can't even hold the version;
    // cut to 19 it leaves 15 bytes after it, which is no multiple of 8.
    const std::string good = acl({{kGroupObj, 4, kNoId}, {kMask, 6, kNoId}});
    const std::string cases[] = {
        "",
        good.substr(0, 3),
        good.substr(0, good.size() - 1),           // a ragged last entry
        acl({{kGroupObj, 4, kNoId}, {kMask, 6, kNoId}}, 1),  // another version
        acl({{kMask, 6, kNoId}}),                  // a mask without the owning group
        acl({{kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kMask, 7, kNoId}}),
        acl({{kGroupObj, 4, kNoId}, {kGroupObj, 6, kNoId}, {kMask, 7, kNoId}}),
    };
    for (const std::string& bytes : cases)
        EXPECT_THROW(rights(bytes), IOException) << bytes.size() << " bytes";
}

// A file and a folder of the disk with named entries: the group bits are
// the owning group's, not the mask setfacl widened; without an ACL, and for
// a link, the mode stays as it is.
TEST(PosixAclTest, AFileWithAnExtendedAclGivesItsOwningGroupsRights) {
    TempDir dir("acl");
    const std::string file = dir.path() + "/acl.txt", folder = dir.path() + "/shared",
                      plain = dir.path() + "/plain", link = dir.path() + "/link";
    std::ofstream(file) << "x";
    std::ofstream(plain) << "y";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("acl.txt", link.c_str()), 0);
    // The file's mask is set outright to rw- while its group keeps r--. The folder's command names
    // no mask, so setfacl computes one from the named user's rwx and the group's r-x, giving rwx.
    if (system(("setfacl -m u:1000:rw-,g:1000:r--,m::rw-,g::r-- '" + file + "' && setfacl -m u:1000:rwx '" +
                folder + "'")
                   .c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on " << dir.path();
    struct Case {
        // A reference, so the strings declared above have to outlive the table.
        const std::string& path;
        uint32_t groupBits;  // of the mode as stat gives it
        uint32_t recorded;
    };
    // The file shows 060 from its mask but is recorded with 040, the group's own r--. The folder
    // shows 070 and is recorded with 050. The plain file has no ACL and keeps its 040.
    const Case cases[] = {{file, 060, 0100644}, {folder, 070, 040755}, {plain, 040, 0100640}};
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        // Proves that the ACL really changed what stat reports; otherwise the next check could
        // pass without testing anything.
        EXPECT_EQ(st.st_mode & 070, c.groupBits) << c.path;
        EXPECT_EQ(posixacl::modeOwnGroupRights(c.path.c_str(), st.st_mode), c.recorded) << c.path;
        // The descriptor overload must give the same answer, for the folder too, which can be
        // opened read-only.
        int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_EQ(posixacl::modeOwnGroupRights(fd, st.st_mode), c.recorded) << c.path;
        close(fd);
    }
    // The link's target has an extended ACL, so a changed mode here would mean the link had been
    // followed.
    EXPECT_EQ(posixacl::modeOwnGroupRights(link.c_str(), 0120777u), 0120777u);
    // Nothing exists at this path: the read fails and the mode passed in comes back.
    EXPECT_EQ(posixacl::modeOwnGroupRights((dir.path() + "/gone").c_str(), 0100664u), 0100664u);
}
