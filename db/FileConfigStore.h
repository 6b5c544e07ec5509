#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/FolderLock.h"
#include "db/DBPersistenceHelper.h"

// A file-based keeper of the configuration file: the stored configuration is
// a gzip image (the file name and ".gz", "db.xml.gz") in the store folder,
// unpacked for reading into the working copy (the file name, "db.xml") of
// the working-copy folder, and packed after each write from what the engine
// wrote. An alternate store folder, when given, receives the same
// image. Images are replaced atomically, so a crash leaves the old or the
// new configuration.
//
// The store and working-copy folders belong to one store object at a time,
// and to one process: each is locked for the object's life. A stored image
// that can't be used is kept aside under a name of its own before the
// defaults replace it; a stored image that merely can't be read stops the
// start instead. Main thread only.
class FileConfigStore : public DBPersistenceHelper {
public:
    // How many stored images kept aside stay, the newest.
    static constexpr size_t kKeptImages = 5;

    // Throws an Exception that names the folder and says why when the store
    // or the working-copy folder is missing, no folder, not writable, or in
    // use by another process (named by its id).
    FileConfigStore(const std::string& storeDir, const std::string& workDir,
                    const std::string& alternateDir = "", const std::string& fileName = "db.xml");
    ~FileConfigStore() override;

    // Throws when a stored image exists but can't be read, or when the
    // working copy can't be written: the stored configuration stays as it
    // is, and no defaults are stored over it.
    std::string loadSettings() override;
    // The text unpacked into the working copy, which it keeps until then.
    bool loadedText(std::string& text) override;
    // No image was there at all (not one kept aside as unusable).
    bool nothingStored() const override { return mNothingStored; }
    bool doneLoading() override;
    std::string prepareStore() override;
    bool closeStore(bool ok) override;
    void deleteSettings() override;
    // Keeps the stored image that loadSettings unpacked aside; throws when
    // it can't.
    void settingsUnusable(const std::string& why) override;

    // Takes the text written to the working copy, so closeStore packs it
    // from memory.
    void written(std::string& text) override;

    const std::string& workingCopy() const { return mWorkingCopy; }
    const std::string& image() const { return mImage; }
    // The paths of the stored images kept aside, oldest first.
    std::vector<std::string> keptImages() const;
    // The most bytes an image may unpack to and a working copy may hold:
    // the configuration parser's bound. Tests lower it, to show the bound
    // without building an image of that size.
    void setSizeLimit(size_t bytes) { mSizeLimit = bytes; }

protected:
    // For a platform whose areas have to be opened before a write: the
    // folders are left alone until the platform's constructor calls
    // start(), when its openArea works.
    struct DeferStart {};
    FileConfigStore(DeferStart, const std::string& storeDir, const std::string& workDir,
                    const std::string& alternateDir, const std::string& fileName);
    // Checks and locks the folders and sweeps the store's stale temporary
    // files, the store's inside its area; throws as the constructor does.
    void start();

    // Store areas: the store's folder and the alternate one.
    enum Area { kStoreArea = 1, kAlternateArea = 2 };
    // Around every access to an area's folder, for a platform that has to
    // open it first (for instance remount it writable). The defaults do
    // nothing.
    virtual void openArea(Area /*area*/) {}
    virtual void closeArea(Area /*area*/) {}

private:
    // Opens an area for the life of the scope.
    class AreaScope;

    std::string loadFromStore();
    void keepAside(const std::string& why);
    // Writes packed as image, inside its area; true when stored.
    bool storeImage(const std::string& image, Area area, const std::string& packed);
    // The kept images with their numbers, oldest first.
    std::vector<std::pair<long, std::string>> keptInOrder() const;

    std::string mStoreDir;
    std::string mWorkDir;
    std::string mLockName;
    std::string mWorkingCopy;
    std::string mLoaded;  // the working copy's text, until taken or loading ends
    bool mHaveLoaded = false;
    std::string mImageName;  // the file name and ".gz"
    std::string mImage;
    std::string mAlternateImage;  // empty: none
    size_t mSizeLimit;
    std::vector<std::unique_ptr<FolderLock>> mLocks;
    // loadSettings found an image that is still in its place.
    bool mImageLoaded = false;
    bool mNothingStored = false;
    // What the engine wrote to the working copy, until closeStore.
    std::string mWritten;
    bool mHaveWritten = false;
};
