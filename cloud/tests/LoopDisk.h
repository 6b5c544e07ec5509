#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cloud/tests/CloudTestSupport.h"

namespace cloudtest {

// A disk image of sizeMiB made and mounted on folder through a loop device,
// in the host's mount namespace (a FUSE driver serves other processes too).
// Both kinds have whole-second times:
// - EXFAT: through the appliance's FUSE driver, as its USB disks are; the
//   change time is the modification time.
// - EXT4_SMALL_INODES: ext4 with 128-byte inodes, no room for a fraction.
// Needs root, a loop device and the tools; mounted() says whether it is
// there. Unmounted at the end.
class LoopDisk {
public:
    enum Kind { EXFAT, EXT4_SMALL_INODES };

    LoopDisk(const std::string& image, const std::string& folder, int sizeMiB, Kind kind) : mFolder(folder) {
        const bool exfat = kind == EXFAT;
        const std::string tools = exfat ? "mkfs.exfat mount.exfat-fuse losetup" : "mkfs.ext4 losetup";
        if (geteuid() != 0 || std::system(("command -v " + tools + " >/dev/null").c_str()) != 0) return;
        const std::string mkfs = exfat ? "mkfs.exfat '" + image + "'" : "mkfs.ext4 -q -F -I 128 '" + image + "'";
        if (std::system(("truncate -s " + std::to_string(sizeMiB) + "M '" + image + "' && " + mkfs +
                         " >/dev/null 2>&1")
                            .c_str()) != 0)
            return;
        mLoop = runCommand("losetup -f --show '" + image + "' 2>/dev/null");
        if (mLoop.empty()) return;
        const std::string mount = exfat ? "mount.exfat-fuse " : "mount -t ext4 ";
        mMounted = std::system((mount + mLoop + " '" + folder + "' >/dev/null 2>&1").c_str()) == 0;
    }
    ~LoopDisk() {
        if (mMounted) runCommand("umount '" + mFolder + "' || umount -l '" + mFolder + "'");
        if (!mLoop.empty()) runCommand("losetup -d " + mLoop);
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mMounted; }

private:
    std::string mFolder;
    std::string mLoop;
    bool mMounted = false;
};

}  // namespace cloudtest
