#pragma once

#include <string>

// The daemon's own folders inside a volume that share users write to: the
// cache folder ".zylor" and the restore's work folder in it. Each is made
// with its mode when missing and given that mode when it has another (never
// world-writable); one that is a symbolic link, no folder, or owned by
// another user is refused, never followed. On a volume without owners and
// modes of its own (FAT, exFAT, NTFS, a CIFS/SMB mount with uid=: every
// entry shows the mount's) the folder is used with the owner and the mode
// the mount gives it. Plain functions over the file system; any thread.
namespace PrivateFolder {

const unsigned kCacheFolderMode = 0771;
// No one else reaches what a restore puts together here.
const unsigned kWorkFolderMode = 0700;

// Throws Exception with the path and the reason.
void make(const std::string& path, unsigned mode);

// False for the statfs type of a file system whose entries may all show
// the mount's owner and modes (FAT, exFAT, NTFS, FUSE, CIFS/SMB).
bool typeKeepsOwners(unsigned long type);

// For tests: stands in for the answer to whether the file system of the
// open folder fd keeps owners and modes of its own; null puts the real
// one back.
void setOwnersProbe(bool (*probe)(int fd));

// The restore's work folder in the cache folder.
const char* const kWorkFolderName = ".workDir";

// Removes the work folder of cacheFolder with all it holds, never
// following a link; for when no restore runs there, so that what a killed
// run left goes. Logs what can't be removed.
void removeWorkFolder(const std::string& cacheFolder);

// The way to a work tree: the cache folder, its work folder workName, and
// below it the folders of rel, made without following a link. False, after
// logging why, when any of it is refused or can't be made.
bool makeWorkTree(const std::string& cacheFolder, const std::string& workName,
                  const std::string& rel);

}  // namespace PrivateFolder
