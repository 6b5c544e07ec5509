#pragma once

#include <cstddef>
#include <cstdint>

// The access ACL Linux keeps of a file or folder, as its xattr
// "system.posix_acl_access" holds it: a little-endian version (2), then
// entries of a tag, rights and an id, 8 bytes each.
//
// With an extended ACL the group bits of st_mode are the ACL's mask, the
// most any named user or group may have, and not the owning group's own
// rights. What a backup records of a mode must be what the owning group
// could do, or a restore would give it the mask's rights.
namespace posixacl {

// The owning group's effective rights (its entry limited by the mask, 0..7)
// from an ACL's bytes; -1 when the ACL has no mask, and so the mode's group
// bits are the group's own. Throws IOException on bytes that are no ACL.
int groupRights(const void* data, size_t size);

// mode with its group bits the owning group's effective rights when path
// (never followed) has an extended ACL; mode as it is otherwise, or when
// the ACL can't be read.
uint32_t modeOwnGroupRights(const char* path, uint32_t mode);
// The same for an open file or folder.
uint32_t modeOwnGroupRights(int fd, uint32_t mode);

}  // namespace posixacl
