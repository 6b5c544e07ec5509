#pragma once

#include <string>
#include <vector>

#include "cloud/LogicalFSListener.h"
#include "cloud/ShareData.h"

// The base of a provider of the folders offered for backup: it keeps the
// last lists it built and the one listener it hands them to. Main thread
// only.
class BackupFSHelper {
public:
    BackupFSHelper() = default;
    BackupFSHelper(const BackupFSHelper&) = delete;
    BackupFSHelper& operator=(const BackupFSHelper&) = delete;
    virtual ~BackupFSHelper() = default;

    // Replaces any earlier listener; the lists arrive with the next rebuild.
    void registerListener(LogicalFSListener* listener) { mListener = listener; }
    LogicalFSListener* getListener() const { return mListener; }

    const ShareDataMap& shares() const { return mShares; }
    const SharePathMap& volumes() const { return mVolumes; }
    // The names of the folders offered now, listed afresh; the lists kept
    // and the listener are left alone. False when this provider can't.
    virtual bool listShareNames(std::vector<std::string>& names) const {
        (void)names;
        return false;
    }
    // The folders offered now, listed afresh as the listener gets them;
    // the lists kept and the listener are left alone. False when this
    // provider can't, or the listing was not whole.
    virtual bool listShares(SharePathMap& volumes, ShareDataMap& shares, DataSet& shareList) const {
        (void)volumes;
        (void)shares;
        (void)shareList;
        return false;
    }

protected:
    LogicalFSListener* mListener = nullptr;  // not owned
    ShareDataMap mShares;
    SharePathMap mVolumes;
};
