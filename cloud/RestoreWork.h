#pragma once

// The entry a restore rebuilds before it takes its place on the share: a
// file, made without a name in the folder it goes to where the file system
// allows and the place was free, else in the work folder; or a link, whose
// text is gathered first and which is then made in the work folder. Owner,
// mode and time go on it there, so that it arrives whole with them in one
// step and nothing is ever changed through a name on the share. One thread
// at a time.

#include <memory>
#include <string>

#include "common/FSUtils.h"

class FileOutputStream;
class OutputStream;

class RestoreWork {
public:
    // workDir: the open work folder (AT_FDCWD when it could not be opened:
    // workName is then the whole path); workName: the entry's name there.
    // placeDir: the open folder of the place, where a file is made without a
    // name when unnamed is set (-1: never). shown: the entry's path in its
    // share, as failures name it. Exception when the work file can't be
    // made.
    RestoreWork(bool link, int workDir, const std::string& workName, const std::string& shown,
                int placeDir, bool unnamed);
    ~RestoreWork();
    RestoreWork(const RestoreWork&) = delete;
    RestoreWork& operator=(const RestoreWork&) = delete;

    // Where the content is written, by offset.
    OutputStream* output() { return mOutput.get(); }
    bool isLink() const { return mLink != nullptr; }

    // Everything is written: the file gets its owner, mode and time; the
    // link is made in the work folder with its owner and time.
    void finish(const tFileAttributes& attributes, long writeTime);

    // Gives the finished entry the name `name` in the folder dir. Without
    // replace nothing there is ever replaced (false, errno EEXIST); with
    // it an entry that is no folder is replaced in one step (a folder
    // there: false, errno EISDIR). false with errno on any other failure.
    bool placeAt(int dir, const std::string& name, bool replace);

    // Lets go of the entry (closing and removing whatever was made).
    void discard();

private:
    class LinkText;
    // The unnamed file gets the work name, for a step an unnamed file
    // can't take.
    bool nameInWork();
    bool renameNoReplace(int dir, const std::string& name);

    int mWorkDir;
    std::string mWorkName;
    std::string mShown;
    std::unique_ptr<OutputStream> mOutput;
    LinkText* mLink = nullptr;            // in mOutput, for a link
    FileOutputStream* mFile = nullptr;    // in mOutput, for a file
    bool mUnnamed = false;                // the file has no name yet
    bool mMade = false;                   // something stands at the work name
};
