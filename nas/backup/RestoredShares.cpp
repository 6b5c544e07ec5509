#include "nas/backup/RestoredShares.h"

#include <strings.h>

#include <set>
#include <utility>

#include "nas/backup/SyncModule.h"

RestoredShares::RestoredShares(const ShareDataMap& shares, TopLister top)
    : mShares(shares), mLister(std::move(top)) {}

const std::vector<std::string>& RestoredShares::top() {
    if (!mListed) {
        mTop = mLister();
        mListed = true;
    }
    return mTop;
}

std::string RestoredShares::placed(const std::string& name, std::string& why) {
    auto share = mShares.find(name);
    // A share here of that very name, or none in other letters: as named.
    if (share == mShares.end() || share->second.name == name) return name;
    // A folder of this name beside the share is not the share, and the
    // share is not what was named.
    const std::string notInto = name + " and " + share->second.name +
                                " differ only in case and are one share to the backup, " + share->second.name +
                                " here: " + name + " is not restored into it";
    const std::string exact = SyncModule::exactShareFolder(mShares, name);
    // On a volume that folds case, one folder.
    const bool sameFolder = exact == share->second.path;
    if (!exact.empty() && !sameFolder) {
        why = notInto;
        return "";
    }
    // Here only in other letters: the snapshot's shares tell which is meant.
    std::set<std::string> others = {share->second.name};
    for (const std::string& held : top()) {
        if (held == name) {
            if (sameFolder) return name;
            why = notInto;
            return "";
        }
        if (strcasecmp(held.c_str(), name.c_str()) == 0) others.insert(held);
    }
    if (others.size() > 1) {
        std::string names;
        for (const std::string& other : others) names += (names.empty() ? "" : " and ") + other;
        why = name + " names more than one share in other letters: " + names;
        return "";
    }
    return share->second.name;
}
