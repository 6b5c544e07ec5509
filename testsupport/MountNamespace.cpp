/*
 * Changes mounts inside a mount namespace apart from the host's. Where a namespace is created, the
 * order is unshare, turn the whole tree private, then mount. available and bindReadOnlyIn work in
 * a forked child, whose exit code tells the step that failed, so the caller's namespace stays as
 * it was; the other creators move the caller itself, which remains there even when a later step
 * fails.
 */
#include "testsupport/MountNamespace.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mountns {

bool mountOverInNewNamespace(const char* folder, const char* target) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Private first, so that nothing mounted here reaches the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(folder, target, nullptr, MS_BIND, nullptr) == 0;
}

bool bindReadOnlyInNewNamespace(const char* folder) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A bind is made read-only by a remount of its own.
    if (mount(folder, folder, nullptr, MS_BIND, nullptr) != 0) return false;
    // MS_BIND beside MS_REMOUNT limits the change to this one mount; without it the remount would
    // address the whole filesystem behind the folder.
    return mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool available(std::string& why) {
    // The trial namespace and its bind vanish when the child exits.
    pid_t pid = fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(1);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
        // A bind of a folder over itself proves the right to mount.
        _exit(mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0 ? 0 : 3);
    }
    int status = 0;
    // Without the retry an interrupted wait would leave status at 0, which reads as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // Exit code 2, for example, means that unshare worked and the change to private did not.
    int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    why = step == 1 ? "no mount namespace of our own"
                    : step == 2 ? "mounts can't be made private" : "no right to mount";
    return false;
}

bool mountTmpfsPrivately(const std::string& folder, long long sizeBytes, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace of our own: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mounts can't be made private: ") + strerror(errno);
        return false;
    }
    // The size is a cap in bytes: 1048576 gives "size=1048576,mode=0755", and writes past it fail
    // with ENOSPC.
    std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = std::string("no tmpfs: ") + strerror(errno);
        return false;
    }
    return true;
}

bool bindReadOnlyIn(int pid, const std::string& folder, std::string& why) {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
    struct stat theirs, ours;
    // stat follows each link to the inode that stands for the namespace, so equal numbers mean a
    // shared one.
    if (stat(ns.c_str(), &theirs) != 0 || stat("/proc/self/ns/mnt", &ours) != 0) {
        why = std::string("no mount namespace to look at: ") + strerror(errno);
        return false;
    }
    // Never the host's mounts.
    if (theirs.st_ino == ours.st_ino) {
        why = "the process has no mount namespace of its own";
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        why = "fork failed";
        return false;
    }
    if (child == 0) {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        // From here folder is looked up in the other process's mounts. The bind belongs to that
        // namespace, so it outlasts this child.
        if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(1);
        if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(2);
        _exit(mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ? 0 : 3);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    why = step == 1 ? "its mount namespace can't be entered" : step == 2 ? "no bind" : "no read-only remount";
    return false;
}

// MNT_DETACH takes the mount out of the tree at once even while files on it are open; the kernel
// finishes when the last user is gone.
void unmount(const std::string& folder) { umount2(folder.c_str(), MNT_DETACH); }

}  // namespace mountns
