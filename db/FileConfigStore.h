#pragma once

#include <string>

#include "db/DBPersistenceHelper.h"

// A file-based keeper of the configuration file: the stored configuration is
// a gzip image ("db.xml.gz") in the store directory, unpacked for reading
// into the working copy "db.xml" of the work directory, and packed from it
// after each write. An alternate store directory, when given, receives the
// same image. Images are replaced atomically, so a crash leaves the old or
// the new configuration. Main thread only.
class FileConfigStore : public DBPersistenceHelper {
public:
    FileConfigStore(const std::string& storeDir, const std::string& workDir,
                    const std::string& alternateDir = "");

    std::string loadSettings() override;
    bool doneLoading() override;
    std::string prepareStore() override;
    bool closeStore(bool ok) override;
    void deleteSettings() override;

    const std::string& workingCopy() const { return mWorkingCopy; }
    const std::string& image() const { return mImage; }
    // Where a stored image that could not be read is kept, so that the
    // defaults that replace it don't destroy it.
    std::string unusableImage() const { return mImage + ".unusable"; }

    // gzip packing as the store does it; false on failure.
    static bool pack(const std::string& plain, std::string& packed);
    static bool unpack(const std::string& packed, std::string& plain);

private:
    void keepAside();

    std::string mWorkingCopy;
    std::string mImage;
    std::string mAlternateImage;  // empty: none
};
