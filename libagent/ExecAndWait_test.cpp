/*
 * Exercises the process helpers by running real programs, mostly small shell scripts, and checking
 * what came back through exit statuses, pipes and files in a throwaway directory. The cases go
 * from plain runs and redirections to descriptor inheritance, reaping without a wait, switching
 * user and the signal state a program starts with. Where output goes through a pipe, the parent
 * reads it only after the helper has returned, so it must fit in the pipe's buffer, and the
 * parent's write end must be closed first. The user switch that should succeed is tested only as
 * root.
 */
#include "libagent/ExecAndWait.h"

#include "common/Socket.h"
#include "common/UniqueFd.h"
#include "libagent/Accounts.h"
#include "libagent/MainLoopPoster.h"
#include "libagent/MsgQueue.h"
#include "libagent/NASPipe.h"
#include "libagent/NBEvent.h"
#include "libagent/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/execwait_XXXXXX";
        mPath = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Reads until end of file, or until an error. On a pipe the end comes only when no write end is
// open, so a caller still holding its own would block here forever.
std::string readAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
}

TEST(ExecAndWaitTest, ExitStatusesAndFailures) {
    struct Row {
        const char* what;
        const char* path;
        const char* arg1;
        const char* arg2;
        int rc;
        int status;  // -5 = left untouched
    } rows[] = {
        {"false", "/bin/false", nullptr, nullptr, 0, 1},
        {"true", "/bin/true", nullptr, nullptr, 0, 0},
        {"exit 3", "/bin/sh", "-c", "exit 3", 0, 3},
        {"missing program", "/nonexistent/program", nullptr, nullptr, 0, 127},
        {"killed by SIGTERM", "/bin/sh", "-c", "kill -TERM $$", 1, -5},
    };
    // Where arg1 is null it already ends the argument list, so the arguments after it are not
    // looked at.
    for (const Row& r : rows) {
        // Set again for each row: an exit status lies in 0 to 255, so a -5 found afterwards proves
        // that the call did not write to it.
        int status = -5;
        EXPECT_EQ(RSExecAndWait(r.path, &status, r.arg1, r.arg2, nullptr), r.rc) << r.what;
        EXPECT_EQ(status, r.status) << r.what;
    }
    // The caller may pass a null exitStatus when it only wants the return code.
    EXPECT_EQ(RSExecAndWait("/bin/true", nullptr, nullptr), 0);
}

TEST(ExecAndWaitTest, ArgvFormsPassTheVectorAsGiven) {
    TempDir dir;
    std::string out = dir.file("out");
    // The shell takes the word after the -c command as $0 and the next as $1, so the output is "x
    // y". The first element, "myname", differs from the path on purpose: the path picks the
    // program, the vector is passed along unchanged. The count of 5 leaves out the closing null.
    char* argv[] = {const_cast<char*>("myname"), const_cast<char*>("-c"),
                    const_cast<char*>("echo $0 $1"), const_cast<char*>("x"),
                    const_cast<char*>("y"), nullptr};
    EXPECT_EQ(RSCountExecParams(argv), 5);
    int status = -1;
    EXPECT_EQ(RSExecAndWaitRedirectFileNameArgv("/bin/sh", nullptr, out.c_str(), argv, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(out), "x y\n");

    char* fail[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 4"),
                    nullptr};
    EXPECT_EQ(RSExecAndWaitArgv("/bin/sh", fail, &status), 0);
    EXPECT_EQ(status, 4);
}

TEST(ExecAndWaitTest, RedirectsDescriptors) {
    TempDir dir;
    std::string in = dir.file("in");
    writeFile(in, "hello\n");
    int inFd = open(in.c_str(), O_RDONLY);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int status = -1;
    EXPECT_EQ(RSExecAndWaitRedirect("/bin/sh", inFd, p[1], &status, "-c", "read x; echo got $x",
                                    nullptr),
              0);
    EXPECT_EQ(status, 0);
    // The child's copy went with the child; closing this last write end lets readAll() see the end
    // of the pipe.
    close(p[1]);
    EXPECT_EQ(readAll(p[0]), "got hello\n");
    // The caller keeps its descriptors.
    EXPECT_GE(fcntl(inFd, F_GETFD), 0);
    close(p[0]);
    close(inFd);

    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("echo hi"),
                    nullptr};
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(RSExecAndWaitRedirectArgv("/bin/sh", 0, p[1], argv, &status), 0);
    close(p[1]);
    EXPECT_EQ(readAll(p[0]), "hi\n");
    close(p[0]);
}

// Every descriptor the daemon's own code opens is close-on-exec from the
// start, so a program it runs holds none of them. One descriptor left
// inheritable on purpose shows the check sees what a child does inherit.
TEST(ExecAndWaitTest, AChildInheritsNoneOfTheDaemonsDescriptors) {
    TempDir dir;
    // Declared before the poster, whose destructor unregisters from the loop: locals are destroyed
    // in reverse order, so the loop must come first to outlive it.
    ServiceDispatcher loop;
    NBEvent event(false);
    MsgQueue queue(4);
    MainLoopPoster poster(&loop);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NASPipe pipe(fifo.c_str(), &loop);
    UniqueFd pipeRead, pipeWrite;
    ASSERT_TRUE(makeCloexecPipe(pipeRead, pipeWrite));

    sockaddr_storage any;
    zero_addr(&any);
    reinterpret_cast<sockaddr_in*>(&any)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    UniqueFd listener(rs_create_and_bind(SOCK_STREAM, 0, 0, &any));
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(listen(listener.get(), 1), 0);
    sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    // Reads back the port actually bound, for the client to connect to. The kernel completes a
    // connection to a listening socket by itself, so one thread can connect first and accept
    // afterwards.
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    UniqueFd client(rs_create_and_connect(SOCK_STREAM, 0, rs_get_port(&bound), &bound));
    UniqueFd accepted(rs_accept(listener.get(), nullptr));
    UniqueFd datagram(rs_create_and_bind(SOCK_DGRAM, 0, 0, &any));
    UniqueFd unixSocket(
        rs_create_and_bind_unix(SOCK_STREAM, ("zylor-exec-test-" + std::to_string(getpid())).c_str()));

    std::vector<int> ours = {event.getFD(), queue.getReadFD(), queue.getWriteFD(),
                             pipe.getSocket(), pipeRead.get(), pipeWrite.get(),
                             listener.get(), client.get(), accepted.get(),
                             datagram.get(), unixSocket.get()};
    // Numbers 0 to 2 exist in the child anyway and would be reported as inherited. The check also
    // catches a descriptor that could not be made (-1).
    for (int fd : ours) ASSERT_GT(fd, 2);
    UniqueFd inheritable(dup(pipeRead.get()));  // dup() leaves FD_CLOEXEC clear

    // The shell looks up each number in its own descriptor table, $$ being its pid, and prints
    // those that exist. With 5, 6 and an inheritable 9 the list is "5 6 9" and the expected output
    // "9".
    std::string script = "for n in";
    for (int fd : ours) script += " " + std::to_string(fd);
    script += " " + std::to_string(inheritable.get());
    script += "; do if [ -e /proc/$$/fd/$n ]; then echo $n; fi; done";
    UniqueFd out(open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    int status = -1;
    ASSERT_EQ(RSExecAndWaitRedirect("/bin/sh", 0, out.get(), &status, "-c", script.c_str(),
                                    nullptr),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("out")), std::to_string(inheritable.get()) + "\n");
    loop.unregisterSocketHandler(&pipe);
}

TEST(ExecAndWaitTest, RedirectsFileNames) {
    TempDir dir;
    std::string in = dir.file("in"), out = dir.file("out");
    writeFile(in, "abc\n");
    int status = -1;
    EXPECT_EQ(RSExecAndWaitRedirectFileName("/bin/sh", in.c_str(), out.c_str(), &status, "-c",
                                            "cat", nullptr),
              0);
    EXPECT_EQ(readFile(out), "abc\n");

    // An existing longer file keeps the bytes beyond what was written.
    writeFile(out, "0123456789");
    EXPECT_EQ(RSExecAndWaitRedirectFileName("/bin/sh", nullptr, out.c_str(), &status, "-c",
                                            "printf ab", nullptr),
              0);
    // The two bytes replace "01" at the start; the other eight stay.
    EXPECT_EQ(readFile(out), "ab23456789");

    // A missing input file: the program still runs, on the inherited input.
    std::string out2 = dir.file("out2");
    EXPECT_EQ(RSExecAndWaitRedirectFileName("/bin/sh", dir.file("missing").c_str(), out2.c_str(),
                                            &status, "-c", "echo ran", nullptr),
              0);
    EXPECT_EQ(readFile(out2), "ran\n");
}

TEST(ExecAndWaitTest, NoWaitHandsBackThePidAndCollectReapsIt) {
    const char* args[] = {"-c", "exit 7"};
    int pid = 0;
    // The arguments leave out the program itself, which the helper puts in front: a count of 2
    // gives the child three.
    ASSERT_EQ(RSDoExecAndWait("/bin/sh", args, 2, 0, 0, false, &pid, nullptr), 0);
    ASSERT_GT(pid, 0);
    siginfo_t info;
    // Waits for the end but leaves the child reapable. Without this the non-blocking collect below
    // could come too early and return 1.
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    // Start values the call has to change, or must not: killed has to turn false, while sig stays
    // -1 because a normal exit carries no signal.
    bool killed = true;
    int reaped = 0, status = -1, sig = -1;
    EXPECT_EQ(RSCollectChildProcess(pid, &killed, &reaped, &status, &sig), 0);
    EXPECT_FALSE(killed);
    EXPECT_EQ(reaped, pid);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(sig, -1);

    const char* sleepArgs[] = {"30"};
    ASSERT_EQ(RSDoExecAndWait("/bin/sleep", sleepArgs, 1, 0, 0, false, &pid, nullptr), 0);
    // The child sleeps for 30 seconds, so it is still running and nothing is reaped.
    EXPECT_EQ(RSCollectChildProcess(pid, &killed, &reaped, &status, &sig), 1);
    EXPECT_EQ(RSSignalProcess(pid, SIGKILL), 0);
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(RSCollectChildProcess(pid, &killed, nullptr, nullptr, &sig), 0);
    EXPECT_TRUE(killed);
    EXPECT_EQ(sig, SIGKILL);
    // Nothing left to reap: 1, and no error line for ECHILD.
    LogCapture log;
    EXPECT_EQ(RSCollectChildProcess(pid, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_FALSE(log.contains("RSCollectChildProcess"));
    // Signal 0 delivers nothing and only checks that the process exists; once reaped, it does not.
    EXPECT_EQ(RSSignalProcess(pid, 0), 1);
}

TEST(ExecAndWaitTest, RunsAsAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "switching user needs root";
    TempDir dir;
    // An empty name gives the directory itself. mkdtemp() makes it accessible to its owner only,
    // which would shut out the other user.
    chmod(dir.file("").c_str(), 0777);
    ZYCredentials creds;
    ASSERT_EQ(ZYGetCredsByName("nobody", &creds), 0);
    std::string out = dir.file("out");
    // Opened before the switch: the child writes through the inherited descriptor and needs no
    // permission of its own on the file.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("echo $(id -u) $(id -g) $(id -G)"), nullptr};
    int status = -1;
    EXPECT_EQ(RSDoExecAndWaitArgv("/bin/sh", argv, 0, fd, true, nullptr, &status, &creds), 0);
    close(fd);
    EXPECT_EQ(status, 0);
    std::string ids = std::to_string(creds.uid) + " " + std::to_string(creds.gid);
    // id -G lists every group of the process. Finding just the one gid there shows that the
    // caller's supplementary groups were dropped too.
    EXPECT_EQ(readFile(out), ids + " " + std::to_string(creds.gid) + "\n");
}

TEST(ExecAndWaitTest, FailedUserSwitchNeverRunsTheProgram) {
    TempDir dir;
    std::string marker = dir.file("ran");
    // The script's only effect is the marker file, so its absence proves that the shell never ran.
    std::string script = "touch '" + marker + "'";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    // -1 is no valid id: setgid and setuid refuse it even for root.
    ZYCredentials badGid = {};
    badGid.gid = static_cast<gid_t>(-1);
    ZYCredentials badUid = {};
    badUid.uid = static_cast<uid_t>(-1);
    // One bad id at a time, since either failure alone has to stop the program. The call itself
    // still returns 0: the child existed and ended normally, with 127.
    for (const ZYCredentials* creds : {&badGid, &badUid}) {
        int status = -1;
        EXPECT_EQ(RSDoExecAndWaitArgv("/bin/sh", argv, 0, 0, true, nullptr, &status, creds), 0);
        EXPECT_EQ(status, 127);
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
}

// The SigBlk and SigIgn masks of a program run through the helpers, as the
// program itself sees them.
struct ChildSignals {
    std::string blocked, ignored;
};

// Has cat print /proc/self/status, where "self" is cat, so the masks are those after execve. Both
// strings stay empty when the pipe cannot be made or the lines are not found.
ChildSignals childSignals() {
    ChildSignals out;
    int p[2];
    if (pipe(p) != 0) return out;
    int status = -1;
    RSExecAndWaitRedirect("/bin/cat", 0, p[1], &status, "/proc/self/status", nullptr);
    close(p[1]);
    std::istringstream lines(readAll(p[0]));
    close(p[0]);
    for (std::string line; std::getline(lines, line);) {
        // rfind() from position 0 tests for a prefix. From "SigIgn:", a tab and "0000000000001000"
        // the text after the last blank is kept, the bare hex mask.
        if (line.rfind("SigBlk:", 0) == 0) out.blocked = line.substr(line.find_last_of(" \t") + 1);
        if (line.rfind("SigIgn:", 0) == 0) out.ignored = line.substr(line.find_last_of(" \t") + 1);
    }
    return out;
}

// Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2, SIGQUIT (3) 0x4 and SIGPIPE (13) 0x1000.
unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

TEST(ExecAndWaitTest, ProgramStartsWithDefaultSignalsFromAnyThread) {
    // Like the daemon: SIGPIPE ignored; like its worker threads: every
    // asynchronous signal blocked in the calling thread.
    struct sigaction ign = {}, savedPipe;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &savedPipe);
    ChildSignals seen;
    // The signal mask belongs to a thread, so blocking everything in a separate one leaves the
    // test's own thread as it was.
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        seen = childSignals();
    });
    worker.join();
    struct sigaction after;
    // Restores the test's original action and in the same call fetches the one in force after the
    // run.
    sigaction(SIGPIPE, &savedPipe, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);  // the caller's own disposition is back

    // Stops here on an empty text, on which stoull() would throw.
    ASSERT_FALSE(seen.blocked.empty());
    EXPECT_EQ(std::stoull(seen.blocked, nullptr, 16), 0u);
    unsigned long long ignored = std::stoull(seen.ignored, nullptr, 16);
    // Only these three bits are compared; other signals may be ignored by inheritance from
    // whatever started the test.
    EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGQUIT)), 0u);
}

TEST(ExecAndWaitTest, TracesTheCommandLine) {
    char* argv[] = {const_cast<char*>("/bin/true"), const_cast<char*>("a"), nullptr};
    {
        // A level of 4 lacks the TRACE_PROCESS bit (0x8); 0xC below is 4 and 8 together. The block
        // ends this capture before the next begins.
        LogCapture log(4);
        RSPrintExecParams(argv);
        EXPECT_TRUE(log.all().empty());
    }
    LogCapture log(0xC);
    RSPrintExecParams(argv);
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[0], "Exec(\"/bin/true\"");
    EXPECT_EQ(log.all()[1], "\t\"a\"");
}

}  // namespace
