/*
 * Starts programs with fork and execve and reports how they ended. The variadic forms first gather
 * their arguments into a null-terminated vector; every form that starts a program ends in
 * RSDoExecAndWaitArgv, which forks, has runChild prepare the child and waits if asked. Their
 * result 0 means that the fork worked and, when waited for, that the child exited normally; its
 * exit code travels separately through exitStatus. Throughout, descriptor 0 means no redirection.
 */
#include "libagent/ExecAndWait.h"

#include "common/Dlog.h"
#include "libagent/Accounts.h"
#include "libagent/ThreadSyncPosix.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

extern char** environ;

namespace {

// Path, then the variadic texts up to a null, then a null.
std::vector<char*> argvFrom(const char* path, va_list args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    while (const char* a = va_arg(args, const char*)) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    return argv;
}

int openOrZero(const char* name, int flags) {
    if (!name || !*name) return 0;
    // The flag keeps the descriptor out of programs started meanwhile by other threads. The copies
    // dup2 makes in runChild do not carry it, so the intended program still gets its streams.
    int fd = open(name, flags | O_CLOEXEC, 0644);
    return fd < 0 ? 0 : fd;
}

int execRedirectFiles(const char* path, const char* inFile, const char* outFile,
                      char* const argv[], int* exitStatus) {
    int fdIn = openOrZero(inFile, O_RDONLY);
    int fdOut = openOrZero(outFile, O_WRONLY | O_CREAT);
    int rc = RSDoExecAndWaitArgv(path, argv, fdIn, fdOut, true, nullptr, exitStatus, nullptr);
    if (fdIn > 0) close(fdIn);
    if (fdOut > 0) close(fdOut);
    return rc;
}

// In the child, between fork and execve: async-signal-safe calls only.
[[noreturn]] void runChild(const char* path, char* const argv[], int fdIn, int fdOut,
                           const ZYCredentials* creds) {
    if (fdIn != 0) dup2(fdIn, 0);
    if (fdOut != 0) dup2(fdOut, 1);
    // Closes the spare originals but not 0 or 1, which are the program's own streams by now; the
    // second test avoids closing a shared descriptor twice.
    if (fdIn > 1) close(fdIn);
    if (fdOut > 1 && fdOut != fdIn) close(fdOut);
    // The user id changes last, because without root rights the groups could no longer be set.
    if (creds) {
        // A half-done switch would run the program with the wrong rights.
        if (setgroups(creds->ngroups, creds->groups) != 0 || setgid(creds->gid) != 0 ||
            setuid(creds->uid) != 0)
            _exit(127);
    }
    // execve resets handlers by itself but keeps ignored signals ignored, so the defaults have to
    // be set by hand.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
    sigaction(SIGPIPE, &dfl, nullptr);
    // Nothing blocked, whatever the caller had: our worker threads block
    // every asynchronous signal, and a program must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, environ);
    // Reached only when execve fails. The parent then sees a normal exit with status 127, not an
    // error result.
    _exit(127);
}

}  // namespace

void RSPrintExecParams(char* const argv[]) {
    if (!(gDLevel & TRACE_PROCESS) || !argv || !argv[0]) return;
    DlogFunc(4, "Exec(\"%s\"", argv[0]);
    for (int i = 1; argv[i]; ++i) DlogFunc(4, "\t\"%s\"", argv[i]);
}

int RSCountExecParams(char* const argv[]) {
    int n = 0;
    while (argv && argv[n]) ++n;
    return n;
}

int RSDoExecAndWaitArgv(const char* path, char* const argv[], int fdIn, int fdOut, bool wait,
                        int* pid, int* exitStatus, const ZYCredentials* creds) {
    RSPrintExecParams(argv);
    sigset_t saved;
    // SIGCHLD is blocked before the fork, so that even for a child that ends at once no handler
    // runs on this thread ahead of waitpid.
    if (wait) {
        rs_threads_ignore_signals();
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &saved);
    }

    pid_t child = fork();
    if (child == 0) runChild(path, argv, fdIn, fdOut, creds);

    int rc = 1;
    if (child > 0) {
        // Written only once a child exists; after a failed fork the caller's value stays.
        if (pid) *pid = child;
        rc = 0;
        // Without wait the caller has to collect the child later, for instance with
        // RSCollectChildProcess, or it remains a zombie.
        if (wait) {
            int status = 0;
            pid_t r;
            while ((r = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
            }
            // A child killed by a signal has no exit code, so the result is 1 and exitStatus is
            // left untouched.
            if (r < 0 || !WIFEXITED(status)) {
                rc = 1;
            } else if (exitStatus) {
                *exitStatus = WEXITSTATUS(status);
            }
        }
    }

    if (wait) {
        // Undone in reverse order, and also after a failed fork.
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        rs_threads_restore_signals();
    }
    return rc;
}

int RSDoExecAndWait(const char* path, const char* const* args, int count, int fdIn, int fdOut,
                    bool wait, int* pid, int* exitStatus) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    // args holds neither the path nor a closing null; count alone limits it.
    for (int i = 0; i < count; ++i) argv.push_back(const_cast<char*>(args[i]));
    argv.push_back(nullptr);
    return RSDoExecAndWaitArgv(path, argv.data(), fdIn, fdOut, wait, pid, exitStatus, nullptr);
}

int RSExecAndWait(const char* path, int* exitStatus, ...) {
    va_list args;
    va_start(args, exitStatus);
    std::vector<char*> argv = argvFrom(path, args);
    va_end(args);
    return RSDoExecAndWaitArgv(path, argv.data(), 0, 0, true, nullptr, exitStatus, nullptr);
}

int RSExecAndWaitRedirect(const char* path, int fdIn, int fdOut, int* exitStatus, ...) {
    va_list args;
    va_start(args, exitStatus);
    std::vector<char*> argv = argvFrom(path, args);
    va_end(args);
    return RSDoExecAndWaitArgv(path, argv.data(), fdIn, fdOut, true, nullptr, exitStatus,
                               nullptr);
}

int RSExecAndWaitRedirectFileName(const char* path, const char* inFile, const char* outFile,
                                  int* exitStatus, ...) {
    va_list args;
    va_start(args, exitStatus);
    std::vector<char*> argv = argvFrom(path, args);
    va_end(args);
    return execRedirectFiles(path, inFile, outFile, argv.data(), exitStatus);
}

int RSExecAndWaitArgv(const char* path, char* const argv[], int* exitStatus) {
    return RSDoExecAndWaitArgv(path, argv, 0, 0, true, nullptr, exitStatus, nullptr);
}

int RSExecAndWaitRedirectArgv(const char* path, int fdIn, int fdOut, char* const argv[],
                              int* exitStatus) {
    return RSDoExecAndWaitArgv(path, argv, fdIn, fdOut, true, nullptr, exitStatus, nullptr);
}

int RSExecAndWaitRedirectFileNameArgv(const char* path, const char* inFile, const char* outFile,
                                      char* const argv[], int* exitStatus) {
    return execRedirectFiles(path, inFile, outFile, argv, exitStatus);
}

// Never blocks. Returns 1 while the child still runs or when there is none to collect, and 0 once
// one was reaped. Only one of sig and status is then written, so the caller has to look at killed
// first.
int RSCollectChildProcess(int pid, bool* killed, int* reapedPid, int* status, int* sig) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r <= 0) {
        // ECHILD merely says that no such child is left, so it is not logged.
        if (r < 0 && errno != ECHILD)
            DlogFunc(1, "%s: errno is %d\n", "RSCollectChildProcess", errno);
        return 1;
    }
    if (reapedPid) *reapedPid = r;
    if (WIFSIGNALED(st)) {
        if (sig) *sig = WTERMSIG(st);
        if (killed) *killed = true;
    } else {
        if (status) *status = WEXITSTATUS(st);
        if (killed) *killed = false;
    }
    return 0;
}

int RSSignalProcess(int pid, int sig) { return kill(pid, sig) == 0 ? 0 : 1; }
