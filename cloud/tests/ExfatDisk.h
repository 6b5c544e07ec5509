#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cloud/tests/CloudTestSupport.h"

namespace cloudtest {

// An exFAT disk image of sizeMiB mounted on folder through the appliance's
// FUSE driver, as its USB disks are: whole-second times, the change time
// the modification time. Needs root, a loop device and the exFAT tools;
// mounted() says whether it is there. Unmounted at the end.
class ExfatDisk {
public:
    ExfatDisk(const std::string& image, const std::string& folder, int sizeMiB, const std::string& options = "")
        : mFolder(folder) {
        if (geteuid() != 0 || std::system("command -v mkfs.exfat mount.exfat-fuse losetup >/dev/null") != 0)
            return;
        if (std::system(("truncate -s " + std::to_string(sizeMiB) + "M '" + image + "' && mkfs.exfat '" + image +
                         "' >/dev/null 2>&1")
                            .c_str()) != 0)
            return;
        mLoop = runCommand("losetup -f --show '" + image + "' 2>/dev/null");
        if (mLoop.empty()) return;
        mMounted = std::system(("mount.exfat-fuse " + (options.empty() ? "" : "-o " + options + " ") + mLoop +
                                " '" + folder + "' >/dev/null 2>&1")
                                   .c_str()) == 0;
    }
    ~ExfatDisk() {
        if (mMounted) runCommand("umount '" + mFolder + "' || umount -l '" + mFolder + "'");
        if (!mLoop.empty()) runCommand("losetup -d " + mLoop);
    }
    ExfatDisk(const ExfatDisk&) = delete;
    ExfatDisk& operator=(const ExfatDisk&) = delete;

    bool mounted() const { return mMounted; }

private:
    std::string mFolder;
    std::string mLoop;
    bool mMounted = false;
};

}  // namespace cloudtest
