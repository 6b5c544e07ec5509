#include "cloud/PrivateFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

bool noOwners(int) { return false; }
bool owners(int) { return true; }

// Stands in for the kind of file system for a scope.
class ScopedVolumeKind {
public:
    explicit ScopedVolumeKind(bool keepsOwners) {
        PrivateFolder::setOwnersProbe(keepsOwners ? owners : noOwners);
    }
    ~ScopedVolumeKind() { PrivateFolder::setOwnersProbe(nullptr); }
    ScopedVolumeKind(const ScopedVolumeKind&) = delete;
    ScopedVolumeKind& operator=(const ScopedVolumeKind&) = delete;
};

// A folder whose mode can't be set, not even by root: as a FAT volume's.
// Lets go of it when it goes. False when this file system has no such flag.
class ModeLocked {
public:
    explicit ModeLocked(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        if (mFd < 0 || ioctl(mFd, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        mLocked = ioctl(mFd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~ModeLocked() {
        int flags = 0;
        if (mLocked && ioctl(mFd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(mFd, FS_IOC_SETFLAGS, &flags);
        }
        if (mFd >= 0) close(mFd);
    }
    ModeLocked(const ModeLocked&) = delete;
    ModeLocked& operator=(const ModeLocked&) = delete;
    bool locked() const { return mLocked; }

private:
    int mFd;
    bool mLocked = false;
};

// Empty when made, else why not.
std::string refusal(const std::string& path, unsigned mode) {
    try {
        PrivateFolder::make(path, mode);
        return "";
    } catch (const Exception& e) {
        return e.what();
    }
}

// On a volume without owners and modes of its own (a FAT or exFAT disk
// shows the mount's on every entry) the cache folder and the work folder
// are used as the mount gives them; a link is still refused, and on a
// volume with owners another user's folder and a mode that can't be set
// are refused as before.
TEST(PrivateFolderTest, VolumesWithoutOwnersGiveTheirFoldersTheMountsOwnerAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "owners are changed as root";
    struct Case {
        const char* what;
        const char* setup;  // shell, in the volume
        bool keepsOwners;
        const char* refused;  // "" when made
    };
    const Case cases[] = {
        {"the mount's owner everywhere", "chown 4321:4321 . && mkdir .zylor && chown 4321:4321 .zylor", false,
         ""},
        {"another user's folder", "mkdir .zylor && chown 4321:4321 .zylor", true,
         "is owned by another user (uid 4321): refused"},
        {"an owner other than the volume's", "mkdir .zylor && chown 4321:4321 .zylor", false,
         "is owned by another user (uid 4321): refused"},
        {"a link", "mkdir ../elsewhere && ln -s ../elsewhere .zylor", false, "is a symbolic link: refused"},
        {"a link on a volume with owners", "mkdir ../elsewhere && ln -s ../elsewhere .zylor", true,
         "is a symbolic link: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("private");
        std::string vol = dir.makeDir("vol");
        ASSERT_EQ(std::system(("cd '" + vol + "' && " + c.setup).c_str()), 0);
        ScopedVolumeKind kind(c.keepsOwners);
        std::string why = refusal(vol + "/.zylor", PrivateFolder::kCacheFolderMode);
        if (c.refused[0] == '\0') {
            EXPECT_EQ(why, "");
            EXPECT_TRUE(PrivateFolder::makeWorkTree(vol + "/.zylor", ".workDir", "docs/a"));
            struct stat st;
            EXPECT_EQ(stat((vol + "/.zylor/.workDir/docs/a").c_str(), &st), 0);
        } else {
            EXPECT_EQ(why, "The folder " + vol + "/.zylor " + c.refused);
            EXPECT_FALSE(PrivateFolder::makeWorkTree(vol + "/.zylor", ".workDir", "docs/a"));
            struct stat st;
            EXPECT_NE(stat(dir.file("elsewhere/.workDir").c_str(), &st), 0);
        }
    }
}

// The file systems that may show the mount's owner on every entry, by the
// type statfs gives: both NTFS drivers and CIFS/SMB mounts beside FAT and
// exFAT; the usual disks of a NAS keep owners.
TEST(PrivateFolderTest, FileSystemsWithoutOwnersAreKnownByTheirType) {
    struct Case {
        const char* what;
        unsigned long type;
        bool keepsOwners;
    };
    const Case cases[] = {
        {"FAT", 0x4d44, false},
        {"exFAT", 0x2011bab0, false},
        {"NTFS, the older driver", 0x5346544e, false},
        {"NTFS, the in-kernel driver", 0x7366746e, false},
        {"FUSE", 0x65735546, false},
        {"CIFS", 0xff534d42, false},
        {"SMB2", 0xfe534d42, false},
        {"ext4", 0xef53, true},
        {"XFS", 0x58465342, true},
        {"Btrfs", 0x9123683e, true},
        {"tmpfs", 0x01021994, true},
    };
    for (const Case& c : cases) EXPECT_EQ(PrivateFolder::typeKeepsOwners(c.type), c.keepsOwners) << c.what;
}

TEST(PrivateFolderTest, AModeThatCantBeSetIsLoggedWhereTheVolumeHasNoModes) {
    TempDir dir("private");
    dir.makeDir("vol");
    std::string folder = dir.makeDir("vol/.zylor");
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ModeLocked lock(folder);
    if (!lock.locked()) GTEST_SKIP() << "no immutable flag on this file system";
    {
        ScopedVolumeKind kind(true);
        EXPECT_EQ(refusal(folder, PrivateFolder::kCacheFolderMode),
                  "The folder " + folder + " can't be given its mode: Operation not permitted (errno " + std::to_string(EPERM) + ")");
    }
    ScopedVolumeKind kind(false);
    LogCapture log;
    EXPECT_EQ(refusal(folder, PrivateFolder::kCacheFolderMode), "");
    EXPECT_TRUE(log.contains("The folder " + folder + " keeps the mode of its volume"));
}

// An exFAT disk as the appliance's FUSE driver mounts it, every entry
// showing the mount's owner (uid=4321 here) and modes: the volume gets its
// cache and its work folders. Needs root, a loop device and the exFAT tools.
class ExfatVolume {
public:
    explicit ExfatVolume(const TempDir& dir) : mImage(dir.file("disk.img")), mMount(dir.makeDir("mnt")) {
        if (geteuid() != 0 || std::system("command -v mkfs.exfat mount.exfat-fuse losetup >/dev/null") != 0)
            return;
        if (std::system(("truncate -s 16M '" + mImage + "' && mkfs.exfat '" + mImage + "' >/dev/null 2>&1").c_str()) !=
            0)
            return;
        mLoop = cloudtest::runCommand("losetup -f --show '" + mImage + "' 2>/dev/null");
        if (mLoop.empty()) return;
        mMounted = std::system(("mount.exfat-fuse -o uid=4321,gid=4321 " + mLoop + " '" + mMount +
                                "' >/dev/null 2>&1").c_str()) == 0;
    }
    ~ExfatVolume() {
        if (mMounted) cloudtest::runCommand("umount '" + mMount + "'");
        if (!mLoop.empty()) cloudtest::runCommand("losetup -d " + mLoop);
    }
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;
    bool mounted() const { return mMounted; }
    const std::string& path() const { return mMount; }

private:
    std::string mImage;
    std::string mMount;
    std::string mLoop;
    bool mMounted = false;
};

TEST(PrivateFolderTest, AnExfatDiskGetsItsCacheFolderAndWorkFolders) {
    TempDir dir("exfat");
    ExfatVolume vol(dir);
    if (!vol.mounted()) GTEST_SKIP() << "no exFAT disk can be mounted here";
    struct stat st;
    ASSERT_EQ(stat(vol.path().c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 4321u) << "the mount's owner";
    EXPECT_EQ(refusal(vol.path() + "/.zylor", PrivateFolder::kCacheFolderMode), "");
    EXPECT_TRUE(PrivateFolder::makeWorkTree(vol.path() + "/.zylor", ".workDir", "docs/a"));
    EXPECT_EQ(stat((vol.path() + "/.zylor/.workDir/docs/a").c_str(), &st), 0);
    // The same folders on a volume that has owners are another user's.
    ScopedVolumeKind owners(true);
    EXPECT_EQ(refusal(vol.path() + "/.zylor", PrivateFolder::kCacheFolderMode),
              "The folder " + vol.path() + "/.zylor is owned by another user (uid 4321): refused");
}

}  // namespace
