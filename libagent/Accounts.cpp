/*
 * Resolves users and groups through the re-entrant getpw and getgr calls, and reads and sets the
 * nice value of a process. Both credential look-ups zero the caller's record, query with a buffer
 * of the size sysconf suggests, and let one shared helper copy the ids. The functions that return
 * a single id write it on success only.
 */
#include "libagent/Accounts.h"

#include "common/Dlog.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

long sysconfSize(int name) {
    long n = sysconf(name);
    // sysconf gives -1 when it has no definite limit, which could not serve as a buffer size.
    return n > 0 ? n : 1024;
}

long getGrentBufSize() {
    static const long size = sysconfSize(_SC_GETGR_R_SIZE_MAX);
    return size;
}

void fillCreds(const passwd& pw, ZYCredentials* creds, const char* func) {
    creds->uid = pw.pw_uid;
    creds->gid = pw.pw_gid;
    creds->ngroups = 0;
    DlogFunc(2, "%s: uClibc does not have getgrouplist()", func);
}

}  // namespace

long getPwentBufSize() {
    static const long size = sysconfSize(_SC_GETPW_R_SIZE_MAX);
    return size;
}

int ZYGetCredsByName(const char* user, ZYCredentials* creds) {
    memset(creds, 0, sizeof(*creds));
    std::vector<char> buf(getPwentBufSize());
    passwd pw;
    passwd* found = nullptr;
    // An unknown name can return 0 and leave found null, so both results are tested. The null
    // check has to come before the call.
    if (!user || getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        DlogFunc(4, "%s: cannot resolve user %s", "ZYGetCredsByName", user ? user : "(null)");
        return 1;
    }
    // The strings in pw point into buf, which is freed on return; only the numeric ids are copied
    // out.
    fillCreds(pw, creds, "ZYGetCredsByName");
    return 0;
}

int ZYGetCredsByUID(uid_t uid, ZYCredentials* creds) {
    memset(creds, 0, sizeof(*creds));
    std::vector<char> buf(getPwentBufSize());
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return 1;
    fillCreds(pw, creds, "ZYGetCredsByUID");
    return 0;
}

int ZYUserNameToUID(const char* user, uid_t* uid) {
    ZYCredentials creds;
    if (ZYGetCredsByName(user, &creds) != 0) return 1;
    *uid = creds.uid;
    return 0;
}

int ZYGroupNameToGID(const char* group, gid_t* gid) {
    if (!group) return 1;
    std::vector<char> buf(getGrentBufSize());
    struct group gr;
    struct group* found = nullptr;
    if (getgrnam_r(group, &gr, buf.data(), buf.size(), &found) != 0 || !found) return 1;
    *gid = gr.gr_gid;
    return 0;
}

int ZYSetProcessPrioriry(int pid, int priority, int* oldPriority) {
    if (oldPriority) {
        // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a
        // failure.
        errno = 0;
        int old = getpriority(PRIO_PROCESS, pid);
        if (old == -1 && errno != 0) {
            DlogFunc(2, "Failed to get priority of process %d - errno %d", pid, errno);
            return 1;
        }
        *oldPriority = old;
    }
    // A failed read has returned before this point, leaving the priority unchanged. If this call
    // fails, the old value has already been written.
    if (setpriority(PRIO_PROCESS, pid, priority) != 0) {
        DlogFunc(2, "Failed to set priority to process %d - errno %d", pid, errno);
        return 1;
    }
    return 0;
}
