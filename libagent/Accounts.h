#pragma once

#include <sys/types.h>

// User and group look-ups for running a program as another user, and the
// priority of a process. Every function returns 0 on success and 1 on
// failure and logs the cause itself.
//
// Thread safety: every function may be called from any thread.

enum { ZY_MAX_SUPP_GROUPS = 64 };

// What a child needs to switch to a user. Supplementary groups are never
// looked up: the count stays 0, so a switch drops every supplementary group.
struct ZYCredentials {
    uid_t uid;
    gid_t gid;
    int ngroups;
    gid_t groups[ZY_MAX_SUPP_GROUPS];
};

int ZYGetCredsByName(const char* user, ZYCredentials* creds);
int ZYGetCredsByUID(uid_t uid, ZYCredentials* creds);
int ZYUserNameToUID(const char* user, uid_t* uid);
int ZYGroupNameToGID(const char* group, gid_t* gid);

// Buffer size for getpwnam_r and getpwuid_r, looked up once.
long getPwentBufSize();

// Sets the priority (nice value) of a process; when oldPriority is given,
// the current one is read into it first.
int ZYSetProcessPrioriry(int pid, int priority, int* oldPriority);
