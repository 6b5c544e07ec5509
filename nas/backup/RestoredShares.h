#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cloud/ShareData.h"

// Which share of the device a share of a snapshot is restored into. The
// backup takes names equal but for case for one share, so a restore takes
// the share of the exact name, and one of other letters only where no
// folder of the exact name is here or in the snapshot: never a folder that
// differs from the one named only in case (docs beside the share Docs).
// Used by the restore thread that made it.
class RestoredShares {
public:
    // The names at the top of the snapshot, asked for once and only when
    // a name must be looked up there.
    using TopLister = std::function<std::vector<std::string>()>;

    // shares: the device's shares, kept by reference.
    RestoredShares(const ShareDataMap& shares, TopLister top);
    RestoredShares(const RestoredShares&) = delete;
    RestoredShares& operator=(const RestoredShares&) = delete;

    // The share a restore of the share name writes into (name itself when
    // the device has no share of it in any letters); "" and why when that
    // would be a share not named, or name is more than one share in other
    // letters.
    std::string placed(const std::string& name, std::string& why);
    // The snapshot's top names.
    const std::vector<std::string>& top();

private:
    const ShareDataMap& mShares;
    TopLister mLister;
    std::vector<std::string> mTop;
    bool mListed = false;
};
