#pragma once

// The daemon's configuration store on a small tmpfs of its own (in the
// test's private mount namespace), unmounted before the folders it is
// mounted on go; filled, it takes no more bytes, as a full disk does.

#include <unistd.h>

#include <string>

#include "nas/tests/RunChecks.h"
#include "testsupport/MountNamespace.h"

namespace wholecli {

class SmallStore {
public:
    explicit SmallStore(const std::string& folder) : mFolder(folder) {
        mMounted = mountns::mountTmpfsPrivately(folder, 1 << 20, mWhy);
    }
    ~SmallStore() {
        if (mMounted) mountns::unmount(mFolder);
    }
    SmallStore(const SmallStore&) = delete;
    SmallStore& operator=(const SmallStore&) = delete;
    bool mounted(std::string& why) const {
        why = mWhy;
        return mMounted;
    }
    // Filled to its last byte, as a disk fills.
    void fill() { runchecks::shell("dd if=/dev/zero of='" + filler() + "' bs=4k 2>/dev/null; sync"); }
    void makeRoom() { unlink(filler().c_str()); }

private:
    std::string filler() const { return mFolder + "/filler"; }
    std::string mFolder;
    bool mMounted = false;
    std::string mWhy;
};

}  // namespace wholecli
