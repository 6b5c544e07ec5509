#pragma once

// Platform programs at their fixed paths, for tests: a child process enters
// a mount namespace of its own, private from the host's, in which a folder
// of the test's stand-ins is mounted over the folder where the appliance
// keeps its programs (/usr/sbin/snapshot, say). Nothing outside the child
// sees the change. Needs root, or a user namespace of our own (as
// ZYLOR_IN_NET_NAMESPACE makes when not root).

#include <string>

namespace mountns {

// Between fork and exec (system calls only): enters a private mount
// namespace and mounts folder over target. False, with errno set, when
// either is refused.
bool mountOverInNewNamespace(const char* folder, const char* target);

// Between fork and exec (system calls only): enters a private mount
// namespace in which folder refuses writes (a read-only bind over itself),
// as a volume remounted read-only after an error does. False, with errno
// set, when refused.
bool bindReadOnlyInNewNamespace(const char* folder);

// Whether this process's children may do so, tried in a throw-away child;
// why says what was refused.
bool available(std::string& why);

// Gives the calling thread (and the processes it starts from now on) a
// mount namespace of its own, private from the host's, and mounts a tmpfs
// of sizeBytes on folder there: a small disk to fill. Other threads keep
// the host's view. Needs root; false with why when refused.
bool mountTmpfsPrivately(const std::string& folder, long long sizeBytes, std::string& why);

// In the mount namespace of process pid, one of its own (a daemon started
// with stand-ins), binds folder over itself and makes that bind refuse
// writes, as `mount --bind` then `mount -o remount,bind,ro` do to a share
// under a running daemon. Needs root; false with why when refused, and
// when pid shares this process's namespace.
bool bindReadOnlyIn(int pid, const std::string& folder, std::string& why);

// Takes a mount of this thread's namespace away again (lazily).
void unmount(const std::string& folder);

}  // namespace mountns
