#include "db/FileConfigStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <memory>
#include <vector>

#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "common/StringUtils.h"
#include "db/AtomicFile.h"

namespace {

const char kWorkingCopy[] = "db.xml";
const char kImage[] = "db.xml.gz";

// Collects what a stream writes.
class StringOutputStream : public OutputStream {
public:
    explicit StringOutputStream(std::string& out) : mOut(out) {}
    void write(char* data, int len) override { mOut.append(data, static_cast<size_t>(len)); }
    void close() override {}

private:
    std::string& mOut;
};

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        DlogFunc(DLOG_WARNING, "Cannot delete %s: errno %d", path.c_str(), errno);
}

}  // namespace

FileConfigStore::FileConfigStore(const std::string& storeDir, const std::string& workDir,
                                 const std::string& alternateDir)
    : mWorkingCopy(StringUtils::concatPath(workDir.c_str(), kWorkingCopy)),
      mImage(StringUtils::concatPath(storeDir.c_str(), kImage)),
      mAlternateImage(alternateDir.empty() ? "" : StringUtils::concatPath(alternateDir.c_str(), kImage)) {}

bool FileConfigStore::pack(const std::string& plain, std::string& packed) {
    try {
        std::string out;
        StringOutputStream sink(out);
        CompressedOutputStream gzip;
        gzip.initializeStream(&sink);
        std::vector<char> copy(plain.begin(), plain.end());
        if (!copy.empty()) gzip.write(copy.data(), static_cast<int>(copy.size()));
        gzip.close();
        packed.swap(out);
        return true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Cannot compress the configuration: %s", e.details().c_str());
        return false;
    }
}

bool FileConfigStore::unpack(const std::string& packed, std::string& plain) {
    try {
        BufferInputStream source(packed.data(), static_cast<int>(packed.size()));
        CompressedInputStream gzip;
        gzip.initializeStream(&source);
        std::string out;
        char buf[16384];
        for (;;) {
            int n = gzip.read(buf, sizeof buf);
            if (n < 0) return false;
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        // The trailer's checks have run only once the end was reached.
        if (!gzip.eof()) return false;
        plain.swap(out);
        return true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Cannot unpack the configuration: %s", e.details().c_str());
        return false;
    }
}

std::string FileConfigStore::loadSettings() {
    std::string packed, plain;
    bool readable = AtomicFile::read(mImage, packed) && unpack(packed, plain);
    if (!readable || !AtomicFile::write(mWorkingCopy, plain)) {
        DlogFunc(DLOG_WARNING, "No usable stored configuration in %s", mImage.c_str());
        removeFile(mWorkingCopy);
        if (!readable) keepAside();
    }
    return mWorkingCopy;
}

void FileConfigStore::keepAside() {
    // The defaults written next would replace a stored image that may only
    // have failed to read this once: keep it for recovery instead.
    if (access(mImage.c_str(), F_OK) != 0) return;
    std::string kept = unusableImage();
    if (::rename(mImage.c_str(), kept.c_str()) == 0)
        DlogFunc(DLOG_WARNING, "Kept the unusable stored configuration as %s", kept.c_str());
    else
        DlogFunc(DLOG_ERROR, "Cannot keep %s aside: errno %d", mImage.c_str(), errno);
}

bool FileConfigStore::doneLoading() {
    removeFile(mWorkingCopy);
    return access(mWorkingCopy.c_str(), F_OK) != 0;
}

std::string FileConfigStore::prepareStore() {
    removeFile(mWorkingCopy);
    return mWorkingCopy;
}

bool FileConfigStore::closeStore(bool ok) {
    bool stored = false;
    if (ok) {
        std::string plain, packed;
        // A failure here leaves the last good image in place.
        if (AtomicFile::read(mWorkingCopy, plain) && pack(plain, packed)) {
            stored = AtomicFile::write(mImage, packed);
            if (!stored) DlogFunc(DLOG_ERROR, "Cannot store the configuration in %s", mImage.c_str());
            if (!mAlternateImage.empty() && !AtomicFile::write(mAlternateImage, packed))
                DlogFunc(DLOG_ERROR, "Cannot store the configuration in %s", mAlternateImage.c_str());
        }
    }
    removeFile(mWorkingCopy);
    return stored;
}

void FileConfigStore::deleteSettings() {
    removeFile(mImage);
    if (!mAlternateImage.empty()) removeFile(mAlternateImage);
}
