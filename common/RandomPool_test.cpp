#include "common/RandomPool.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

const int kNoFilter = 2;

// In a child whose getrandom() fails with err: the pool still serves
// distinct bytes (from /dev/urandom). Gives the child's exit status.
int drawWithoutGetrandom(int err) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(kNoFilter);
        unsigned char probe[16];
        if (syscall(SYS_getrandom, probe, sizeof probe, 0) != -1 || errno != err) _exit(3);
        try {
            RandomPool pool;
            std::string a(5000, '\0'), b(5000, '\0');
            pool.fill(reinterpret_cast<unsigned char*>(&a[0]), a.size());
            pool.fill(reinterpret_cast<unsigned char*>(&b[0]), b.size());
            _exit(a != b && a != std::string(5000, '\0') ? 0 : 4);
        } catch (...) {
            _exit(5);
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A kernel without getrandom(), or one whose generator is not seeded yet
// early in a boot: the pool neither fails nor waits.
TEST(RandomPoolTest, ServesWhenGetrandomCannot) {
    for (int err : {ENOSYS, EAGAIN}) {
        int rc = drawWithoutGetrandom(err);
        if (rc == kNoFilter) GTEST_SKIP() << "this kernel takes no system-call filter";
        EXPECT_EQ(rc, 0) << err;
    }
}

}  // namespace
