#include "db/FileConfigStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/AtomicFile.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/GzipString.h"
#include "common/StringUtils.h"
#include "common/SystemError.h"
#include "db/XmlText.h"

namespace {

const char kKept[] = ".unusable";  // after the image's name
// The same bound as the configuration's parser: a store the parser could
// load must never be refused here.
const size_t kMaxSize = XmlText::MAX_FILE_BYTES;

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        DlogFunc(DLOG_WARNING, "Cannot delete %s: %s", path.c_str(), systemErrorText(errno).c_str());
}

// A folder the store writes files in, or an Exception that says why not.
void checkFolder(const std::string& dir, const char* role) {
    struct stat status;
    int err = 0;
    if (::stat(dir.c_str(), &status) != 0)
        err = errno;
    else if (!S_ISDIR(status.st_mode))
        err = ENOTDIR;
    else if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        err = errno;
    if (err) throw Exception(std::string("Cannot use the ") + role + " " + dir + ": " + systemErrorText(err));
}

bool sameFolder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Kept images are named <image>.unusable-<number>-<UTC time>; the number
// orders them even when the clock was set back. The one name of earlier
// versions, <image>.unusable, counts as number 0.
bool keptNumber(const std::string& name, const std::string& prefix, long& number) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.size() == prefix.size()) {
        number = 0;
        return true;
    }
    const char* rest = name.c_str() + prefix.size();
    if (*rest != '-') return false;
    char* end = nullptr;
    errno = 0;
    long n = strtol(rest + 1, &end, 10);
    if (errno || end == rest + 1 || *end != '-' || n <= 0) return false;
    number = n;
    return true;
}

std::string timeStamp() {
    time_t now = Clock::get().now();
    struct tm parts;
    char text[32] = "";
    if (gmtime_r(&now, &parts)) strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

FileConfigStore::FileConfigStore(const std::string& storeDir, const std::string& workDir,
                                 const std::string& alternateDir, const std::string& fileName)
    : FileConfigStore(DeferStart(), storeDir, workDir, alternateDir, fileName) {
    start();
}

FileConfigStore::FileConfigStore(DeferStart, const std::string& storeDir, const std::string& workDir,
                                 const std::string& alternateDir, const std::string& fileName)
    : mStoreDir(storeDir),
      mWorkDir(workDir),
      mLockName(fileName + ".lock"),
      mWorkingCopy(StringUtils::concatPath(workDir.c_str(), fileName)),
      mImageName(fileName + ".gz"),
      mImage(StringUtils::concatPath(storeDir.c_str(), mImageName)),
      mAlternateImage(alternateDir.empty() ? "" : StringUtils::concatPath(alternateDir.c_str(), mImageName)),
      mSizeLimit(kMaxSize) {}

class FileConfigStore::AreaScope {
public:
    AreaScope(FileConfigStore& store, Area area) : mStore(store), mArea(area) { mStore.openArea(mArea); }
    ~AreaScope() { mStore.closeArea(mArea); }
    AreaScope(const AreaScope&) = delete;
    AreaScope& operator=(const AreaScope&) = delete;

private:
    FileConfigStore& mStore;
    Area mArea;
};

void FileConfigStore::start() {
    // Inside the store's area: a platform may keep its folder shut to
    // writes outside it, which would fail the check, the lock file and the
    // sweep (the working copy's too, when it shares the folder).
    AreaScope open(*this, kStoreArea);
    checkFolder(mStoreDir, "store folder");
    checkFolder(mWorkDir, "working-copy folder");
    // Two daemons on one folder would take each other's files.
    mLocks.emplace_back(new FolderLock(mStoreDir, mLockName));
    if (!sameFolder(mStoreDir, mWorkDir)) mLocks.emplace_back(new FolderLock(mWorkDir, mLockName));
    AtomicFile::removeStaleTemps(mImage);
    AtomicFile::removeStaleTemps(mWorkingCopy);
}

FileConfigStore::~FileConfigStore() = default;

std::string FileConfigStore::loadSettings() {
    // The alternate store is a copy for the platform: it is never read.
    AreaScope open(*this, kStoreArea);
    return loadFromStore();
}

std::string FileConfigStore::loadFromStore() {
    mImageLoaded = false;
    mNothingStored = false;
    mLoaded.clear();
    mHaveLoaded = false;
    removeFile(mWorkingCopy);
    std::string packed, plain, why;
    int err = 0;
    if (!AtomicFile::read(mImage, packed, &err, mSizeLimit)) {
        struct stat status;
        // A link to a volume that isn't mounted yet is no first start.
        if (err == ENOENT && ::lstat(mImage.c_str(), &status) == 0)
            throw Exception("Cannot read the stored configuration " + mImage + ": its link leads nowhere");
        if (err == ENOENT) {
            DlogFunc(DLOG_INFO, "No stored configuration in %s: starting from the defaults", mImage.c_str());
            mNothingStored = true;
            return mWorkingCopy;
        }
        // A file that may be good and only failed to read this once.
        if (err != AtomicFile::kNotRegular && err != EFBIG)
            throw Exception("Cannot read the stored configuration " + mImage + ": " +
                            AtomicFile::errorText(err));
        mImageLoaded = true;
        keepAside(AtomicFile::errorText(err));
        return mWorkingCopy;
    }
    mImageLoaded = true;
    if (!GzipString::unpack(packed, plain, &why, mSizeLimit)) {
        keepAside(why);
        return mWorkingCopy;
    }
    // Read once and deleted right after: it need not reach the disk.
    if (!AtomicFile::writeScratch(mWorkingCopy, plain, &err))
        throw Exception("Cannot write the working copy " + mWorkingCopy + ": " + AtomicFile::errorText(err));
    mLoaded.swap(plain);
    mHaveLoaded = true;
    return mWorkingCopy;
}

bool FileConfigStore::loadedText(std::string& text) {
    if (!mHaveLoaded) return false;
    text.swap(mLoaded);
    mLoaded.clear();
    mLoaded.shrink_to_fit();
    mHaveLoaded = false;
    return true;
}

void FileConfigStore::settingsUnusable(const std::string& why) {
    // Nothing stored, or it is aside already: the store is not touched.
    if (!mImageLoaded) return;
    AreaScope open(*this, kStoreArea);
    keepAside(why);
}

void FileConfigStore::keepAside(const std::string& why) {
    // Nothing was stored, or it is aside already.
    if (!mImageLoaded) return;
    std::vector<std::pair<long, std::string>> kept = keptInOrder();
    long number = kept.empty() ? 0 : kept.back().first;
    std::string target;
    struct stat status;
    // The folder is locked: no one adds a name between the look and the rename.
    do {
        target = mImage + kKept + "-" + StringUtils::i2s(static_cast<int>(++number)) + "-" + timeStamp();
    } while (::lstat(target.c_str(), &status) == 0);
    if (::rename(mImage.c_str(), target.c_str()) != 0)
        throw Exception("Cannot keep the unusable stored configuration " + mImage + " aside: " +
                        systemErrorText(errno));
    mImageLoaded = false;
    DlogFunc(DLOG_WARNING, "Unusable stored configuration (%s) kept as %s", why.c_str(), target.c_str());

    for (size_t i = 0; i + kKeptImages < kept.size() + 1; ++i) {
        const std::string& old = kept[i].second;
        // Removes an empty folder too: what was kept need not be a file.
        if (::remove(old.c_str()) == 0)
            DlogFunc(DLOG_INFO, "Removed %s: only the newest %u are kept", old.c_str(),
                     static_cast<unsigned>(kKeptImages));
        else
            DlogFunc(DLOG_WARNING, "Cannot delete %s: %s", old.c_str(), systemErrorText(errno).c_str());
    }
}

std::vector<std::pair<long, std::string>> FileConfigStore::keptInOrder() const {
    std::string::size_type slash = mImage.rfind('/');
    std::string dir = slash == std::string::npos ? "." : mImage.substr(0, slash);
    std::string prefix = mImageName + kKept;
    std::vector<std::pair<long, std::string>> found;
    std::unique_ptr<DIR, int (*)(DIR*)> cursor(::opendir(dir.c_str()), ::closedir);
    while (cursor) {
        dirent* entry = ::readdir(cursor.get());
        if (!entry) break;
        long number = 0;
        if (keptNumber(entry->d_name, prefix, number)) found.emplace_back(number, dir + "/" + entry->d_name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> FileConfigStore::keptImages() const {
    std::vector<std::string> paths;
    for (auto& kept : keptInOrder()) paths.push_back(kept.second);
    return paths;
}

bool FileConfigStore::doneLoading() {
    std::string().swap(mLoaded);
    mHaveLoaded = false;
    removeFile(mWorkingCopy);
    return access(mWorkingCopy.c_str(), F_OK) != 0;
}

std::string FileConfigStore::prepareStore() {
    mWritten.clear();
    mHaveWritten = false;
    removeFile(mWorkingCopy);
    return mWorkingCopy;
}

void FileConfigStore::written(std::string& text) {
    mWritten.swap(text);
    mHaveWritten = true;
}

bool FileConfigStore::storeImage(const std::string& image, Area area, const std::string& packed) {
    AreaScope open(*this, area);
    bool stored = AtomicFile::write(image, packed);
    if (!stored) DlogFunc(DLOG_ERROR, "Cannot store the configuration in %s", image.c_str());
    return stored;
}

bool FileConfigStore::closeStore(bool ok) {
    bool stored = false;
    std::string plain;
    plain.swap(mWritten);
    bool haveText = mHaveWritten;
    mHaveWritten = false;
    // A failed write leaves both stores as they are: nothing missing or
    // partial is ever packed over them.
    if (ok) {
        std::string packed;
        int err = 0;
        // A failure here leaves the last good image in place.
        if (!haveText && !AtomicFile::read(mWorkingCopy, plain, &err, mSizeLimit)) {
            DlogFunc(DLOG_ERROR, "Cannot read the working copy %s: %s", mWorkingCopy.c_str(),
                     AtomicFile::errorText(err).c_str());
        } else if (!GzipString::pack(plain, packed)) {
            DlogFunc(DLOG_ERROR, "Cannot compress the configuration");
        } else {
            stored = storeImage(mImage, kStoreArea, packed);
            if (!mAlternateImage.empty()) storeImage(mAlternateImage, kAlternateArea, packed);
        }
    }
    removeFile(mWorkingCopy);
    return stored;
}

void FileConfigStore::deleteSettings() {
    if (!mAlternateImage.empty()) {
        AreaScope open(*this, kAlternateArea);
        removeFile(mAlternateImage);
    }
    AreaScope open(*this, kStoreArea);
    removeFile(mImage);
}
