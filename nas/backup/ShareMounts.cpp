/*
 * Tells a share emptied on purpose from one whose disk did not mount, by holding the folder as it
 * is now against a list of shares once seen as mount points. notMounted drives it: it reads the
 * folder's mount state, then under mLock adds to the list, answers from it or shortens it. A
 * changed list is written out at once through form and taken back by the constructor through
 * parse, so it outlives the process. A folder whose mount state can't be told gives "" and leaves
 * the list alone.
 */
#include "nas/backup/ShareMounts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/AtomicFile.h"
#include "common/Dlog.h"
#include "nas/device/StoreAccess.h"

const char ShareMounts::kFileName[] = "share-mounts";

namespace {

const char kHeader[] = "zylord shares on volumes of their own";
const char kEnd[] = "end ";
// Far above the shares a storage folder offers.
const size_t kMaxNames = 4096;
// A name of 255 bytes and its newline take 256; the 64 hold the header line (38 bytes) and "end
// 4096" with its newline (9).
const size_t kMaxFileSize = kMaxNames * 256 + 64;

// kUnknown stands for a folder that is missing, is no directory or can't be examined.
enum class MountState { kRoot, kBelow, kUnknown };

// Whether folder (followed, as the storage offers links) is the root of a
// mount. A bind mount of a folder of the same volume is one too, which only
// the kernel's mount-root attribute tells; without it, a device of its own.
MountState mountState(const std::string& folder) {
    struct statx sx;
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE, &sx) != 0 || !S_ISDIR(sx.stx_mode))
        return MountState::kUnknown;
    // The mask says whether the attribute is reported at all. Without this test a kernel that
    // doesn't know it would make each mount point look like kBelow.
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? MountState::kRoot : MountState::kBelow;
    // ".." of a mount's root is a folder of the volume above, so the device numbers differ; within
    // one volume they are equal.
    struct stat self, parent;
    if (::stat(folder.c_str(), &self) != 0 || ::stat((folder + "/..").c_str(), &parent) != 0)
        return MountState::kUnknown;
    return self.st_dev != parent.st_dev ? MountState::kRoot : MountState::kBelow;
}

// Empty as a mount point is: an earlier daemon may have left its cache
// folder there. One that can't be listed is no empty one.
bool emptyMountPoint(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == ".zylor") continue;
        empty = false;
        break;
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

ShareMounts::ShareMounts(std::string file, StoreAccess* access) : mFile(std::move(file)), mAccess(access) {
    if (mFile.empty()) return;
    std::string text;
    int error = 0;
    if (!AtomicFile::read(mFile, text, &error, kMaxFileSize)) {
        // No file yet is normal until a first share is found on its own volume, so ENOENT is not
        // logged.
        if (error != ENOENT)
            DlogFunc(DLOG_ERROR, "The shares on volumes of their own in %s can't be read (%s): none are known",
                     mFile.c_str(), AtomicFile::errorText(error).c_str());
        return;
    }
    // After a refusal mNames is empty, and the next store replaces the damaged file with what was
    // found since.
    if (!parse(text, mNames))
        DlogFunc(DLOG_ERROR, "The shares on volumes of their own in %s are damaged: none are known", mFile.c_str());
}

std::string ShareMounts::notMounted(const std::string& share, const std::string& folder) {
    const MountState state = mountState(folder);
    if (state == MountState::kUnknown) return "";
    std::lock_guard<std::mutex> lock(mLock);
    if (state == MountState::kRoot) {
        // A share already listed causes no write, so repeated calls leave the file alone. The
        // other two tests keep out what form would drop: a name that fits on no line and one past
        // kMaxNames.
        if (!remembered(share) && fits(share) && mNames.size() < kMaxNames) {
            DlogFunc(3, "The share %s is a volume of its own", share.c_str());
            mNames.push_back(share);
            store();
        }
        return "";
    }
    // Never seen as a mount point, the folder is the share itself, and being empty means it was
    // emptied.
    if (!remembered(share)) return "";
    if (!emptyMountPoint(folder)) {
        // Files put there since: the share lives on the volume below now.
        DlogFunc(3, "The share %s holds files on the volume below its mount point: it lives there now",
                 share.c_str());
        // Compares as remembered does: a call for "USB" must also remove an entry "usb", or the
        // share would still count as remembered.
        mNames.erase(std::remove_if(mNames.begin(), mNames.end(),
                                    [&](const std::string& n) { return strcasecmp(n.c_str(), share.c_str()) == 0; }),
                     mNames.end());
        store();
        return "";
    }
    // The entry stays, so later calls answer the same until the disk is mounted or files appear in
    // the folder.
    return "The disk of share " + share + " is not mounted: its folder " + folder +
           " is the empty mount point, on the disk below it; nothing of the share was read or written there, and "
           "its backup keeps it as it was. Mount the disk, then back up or restore; to restore the share into the empty mount point all "
           "the same: zylorctl restore --into-empty-mount-point " + share;
}

// The caller holds mLock.
bool ShareMounts::remembered(const std::string& share) const {
    // Share names are one whatever their letters' case.
    return std::any_of(mNames.begin(), mNames.end(),
                       [&](const std::string& n) { return strcasecmp(n.c_str(), share.c_str()) == 0; });
}

// Called with mLock held, so the list can't change while form reads it.
void ShareMounts::store() {
    if (mFile.empty()) return;
    int failed = 0;
    bool stored;
    if (mAccess != nullptr) {
        // Lives to the end of this block, so the write must stay inside it.
        StoreAccess::Scope open(*mAccess, 1);
        stored = AtomicFile::write(mFile, form(mNames), &failed);
    } else {
        stored = AtomicFile::write(mFile, form(mNames), &failed);
    }
    // Unstored, the list still holds for this process.
    if (!stored)
        DlogFunc(DLOG_ERROR, "The shares on volumes of their own were not stored in %s: %s", mFile.c_str(),
                 AtomicFile::errorText(failed).c_str());
}

bool ShareMounts::fits(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // The length 3 puts the NUL into the set; without it the string would end before the NUL.
    return name.find_first_of(std::string("\n/\0", 3)) == std::string::npos;
}

std::string ShareMounts::form(const std::vector<std::string>& names) {
    std::string text = std::string(kHeader) + "\n";
    // Counts the lines written, not names.size(): {"two\nlines", "usb"} ends with "end 1", which
    // parse accepts.
    size_t written = 0;
    for (const std::string& name : names) {
        if (!fits(name) || written == kMaxNames) continue;
        text += name + "\n";
        ++written;
    }
    return text + kEnd + std::to_string(written) + "\n";
}

// Works on copies and fills names only by the swap at the end, so each refusal leaves it empty.
bool ShareMounts::parse(const std::string& text, std::vector<std::string>& names) {
    names.clear();
    std::vector<std::string> lines;
    size_t at = 0;
    // Collects at most 4098 lines: the header, kMaxNames names and the end line.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // The last line ends with a newline too: one without was cut short.
        if (end == std::string::npos || lines.size() > kMaxNames + 1) return false;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 || lines.front() != kHeader) return false;
    const std::string& last = lines.back();
    if (last.compare(0, sizeof kEnd - 1, kEnd) != 0) return false;
    const std::string count = last.substr(sizeof kEnd - 1);
    // Digits are checked first because strtoul would also take a sign, leading blanks or trailing
    // text. Five digits are enough for 4096 and can't overflow.
    if (count.empty() || count.size() > 5 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Without the header and the end line; at least 0, as two lines were required above.
    const size_t listed = lines.size() - 2;
    if (std::strtoul(count.c_str(), nullptr, 10) != listed || listed > kMaxNames) return false;
    std::vector<std::string> out(lines.begin() + 1, lines.end() - 1);
    for (size_t i = 0; i < out.size(); ++i) {
        if (!fits(out[i])) return false;
        for (size_t j = 0; j < i; ++j)
            if (strcasecmp(out[j].c_str(), out[i].c_str()) == 0) return false;
    }
    names.swap(out);
    return true;
}
