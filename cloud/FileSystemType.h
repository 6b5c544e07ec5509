#pragma once

#include <sys/vfs.h>

// The statfs types of the file systems whose kind changes what the cloud
// engine may trust of them: owners and modes, and how coarse their times are.
namespace fstype {

const unsigned long kMsdos = 0x4d44;  // FAT
const unsigned long kExfat = 0x2011bab0;
const unsigned long kNtfs = 0x5346544e;   // the older driver
const unsigned long kNtfs3 = 0x7366746e;  // the in-kernel driver
// FUSE, the appliance's FAT, exFAT and NTFS drivers among others.
const unsigned long kFuse = 0x65735546;
const unsigned long kCifs = 0xff534d42;
const unsigned long kSmb2 = 0xfe534d42;

// False for a file system that numbers its inodes anew at each mount (or
// shows numbers of its own making): an inode number there tells nothing
// from one mount to the next.
inline bool keepsInodes(unsigned long type) {
    return type != kMsdos && type != kExfat && type != kFuse && type != kCifs && type != kSmb2;
}

// The type of fd's file system (its low 32 bits, as the kernel's constants
// are); false when it can't be asked.
inline bool of(int fd, unsigned long& type) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    return true;
}

}  // namespace fstype
