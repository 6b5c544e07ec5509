/*
 * Works out the owning group's real rights from a file's access ACL and puts them into the group
 * bits of a mode. Both modeOwnGroupRights() overloads hand a small reader, by path or by
 * descriptor, to one template that fetches the bytes and passes them to groupRights(). That parser
 * throws on malformed bytes; the template catches IOException and gives the mode back unchanged,
 * so callers of the mode functions see no such error.
 */
#include "common/PosixAcl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "common/ByteReader.h"
#include "common/Exception.h"

namespace {

const uint32_t kVersion = 2;
const uint16_t kGroupObj = 0x04;
const uint16_t kMask = 0x10;
const size_t kEntry = 8;
// Far more entries than a file system allows on one file.
const size_t kMostBytes = 4 + 8192 * kEntry;

}  // namespace

int posixacl::groupRights(const void* data, size_t size) {
    ByteReader in(data, size);
    uint32_t version = in.u32le();
    if (version != kVersion) throw IOException("ACL version " + std::to_string(version));
    if (in.remaining() % kEntry != 0) throw IOException("ACL entries of a ragged length");
    // -1 stands for an entry not yet seen. Rights are cut to 0..7, so an entry granting nothing
    // still counts as seen, and a second one is refused.
    int group = -1, mask = -1;
    while (!in.atEnd()) {
        uint16_t tag = in.u16le();
        uint16_t rights = in.u16le() & 07;
        in.skip(4);  // the id
        int* seen = tag == kGroupObj ? &group : tag == kMask ? &mask : nullptr;
        if (!seen) continue;
        if (*seen >= 0) throw IOException("ACL entry of tag " + std::to_string(tag) + " twice");
        *seen = rights;
    }
    if (mask < 0) return -1;
    if (group < 0) throw IOException("ACL with a mask and no owning group");
    // A group entry of 7 under a mask of 5 gives 5.
    return group & mask;
}

namespace {

// The mode with the group rights of the ACL read(buffer, size) gives, as
// getxattr would.
template <class Read>
uint32_t withOwnGroupRights(uint32_t mode, Read read) {
    // Room for the version and 31 entries, 4 + 31 * 8 = 252 bytes, so short lists need one call.
    char bytes[256];
    ssize_t got = read(bytes, sizeof bytes);
    std::string large;
    if (got < 0 && errno == ERANGE) {
        // Many named entries: sized, then read whole.
        ssize_t need = read(nullptr, 0);
        if (need <= 0 || static_cast<size_t>(need) > kMostBytes) return mode;
        large.resize(static_cast<size_t>(need));
        // The list may have grown since it was sized; the read then fails and the mode stays as it
        // was.
        got = read(&large[0], large.size());
    }
    // No ACL (ENODATA), or a file system without them.
    if (got < 0) return mode;
    try {
        int rights = posixacl::groupRights(large.empty() ? bytes : large.data(), static_cast<size_t>(got));
        if (rights < 0) return mode;
        // Only the three group bits change: 0100664 with rights 4 becomes 0100604, then 0100644.
        return (mode & ~static_cast<uint32_t>(070)) | (static_cast<uint32_t>(rights) << 3);
    } catch (const IOException&) {
        return mode;
    }
}

const char kAccessAcl[] = "system.posix_acl_access";

}  // namespace

uint32_t posixacl::modeOwnGroupRights(const char* path, uint32_t mode) {
    return withOwnGroupRights(mode, [path](void* buffer, size_t size) {
        return ::lgetxattr(path, kAccessAcl, buffer, size);
    });
}

uint32_t posixacl::modeOwnGroupRights(int fd, uint32_t mode) {
    return withOwnGroupRights(mode, [fd](void* buffer, size_t size) {
        return ::fgetxattr(fd, kAccessAcl, buffer, size);
    });
}
