#include "cloud/RestorePlace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/RestoreWork.h"
#include "cloud/ShareDir.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SystemError.h"

const char* const RestorePlace::kFolderInPlace = "a folder stands in its place";

RestorePlace::RestorePlace(eOverwriteMode mode, std::string root, std::string rel, bool wasThere,
                           long long stampMs)
    : mMode(mode), mRoot(std::move(root)), mRel(std::move(rel)), mWasThere(wasThere),
      mStampMs(stampMs) {}

std::string RestorePlace::besideName(const std::string& rel, long long stampMs, int n) {
    time_t seconds = static_cast<time_t>(stampMs / 1000);
    struct tm local;
    memset(&local, 0, sizeof(local));
    localtime_r(&seconds, &local);
    char stamp[80];
    snprintf(stamp, sizeof(stamp), "%4d-%02d-%02dT%02d-%02d-%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string text = stamp;
    if (n > 0) text += "." + std::to_string(n);
    // The dot of the file's own name, never one of a folder above it.
    std::string name = rel;
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        // A dot before the stamp, none after it: Windows clients can't open
        // a name that ends in a dot over SMB.
        return name + "." + text;
    }
    return name.insert(dot + 1, text + ".");
}

void RestorePlace::fail(const RestoreWork& work, const std::string& rel, int err) const {
    std::string target = mRoot + "/" + rel;
    if (work.isLink()) {
        throw Exception("DownloadFile: Failed to create link " + target + ": " + errnoText(err));
    }
    throw Exception("DownloadFile: Failed to place file " + target + ": " + errnoText(err));
}

RestorePlace::Outcome RestorePlace::replace(RestoreWork& work, int dir) {
    std::string leaf = ShareDir::leafOf(mRel);
    if (work.placeAt(dir, leaf, true)) {
        mPlacedAs = mRel;
        return PLACED;
    }
    if (errno != EISDIR) fail(work, mRel, errno);
    // Only an empty folder gives way: one that holds anything is the
    // user's, and it stays where the user sees it.
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) throw Exception(kFolderInPlace);
        fail(work, mRel, errno);
    }
    if (!work.placeAt(dir, leaf, true)) fail(work, mRel, errno);
    mPlacedAs = mRel;
    return PLACED;
}

RestorePlace::Outcome RestorePlace::put(RestoreWork& work, int dir) {
    if (mMode == OVERWRITE) return replace(work, dir);
    // Where nothing stood at the start, the place itself, unless something
    // came meanwhile: that is taken as if it had been there.
    if (!mWasThere) {
        if (work.placeAt(dir, ShareDir::leafOf(mRel), false)) {
            mPlacedAs = mRel;
            return PLACED;
        }
        if (errno != EEXIST) fail(work, mRel, errno);
    }
    if (mMode == SKIP) {
        if (syncTrace()) DlogFunc(4, "File %s came meanwhile: not replaced", mRel.c_str());
        return SKIPPED;
    }
    for (int n = 0; n < kMaxBeside; ++n) {
        std::string beside = besideName(mRel, mStampMs, n);
        if (work.placeAt(dir, ShareDir::leafOf(beside), false)) {
            mPlacedAs = beside;
            return PLACED;
        }
        if (errno != EEXIST) fail(work, beside, errno);
    }
    throw Exception("DownloadFile: No free name beside " + mRoot + "/" + mRel);
}
