#pragma once

// The test portal program as a child process, and a raw TLS client that
// sends synchronous requests to it with the portal's own encoders.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testportal/Wire.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"

namespace portalprogram {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gates of the program with its state in state: its answer to the next
// request of type waits until openGate(state, gate); awaitGate says once a
// request waits there (false past two minutes).
inline void shutGate(const std::string& state, int type, const std::string& gate) {
    std::ofstream(state + "/fault." + std::to_string(type)) << "gate=" << gate << "\n";
}
inline bool awaitGate(const std::string& state, int type) {
    const std::string fault = state + "/fault." + std::to_string(type);
    return waitUntil([&] { return access(fault.c_str(), F_OK) != 0; }, std::chrono::seconds(120));
}
inline void openGate(const std::string& state, const std::string& gate) { std::ofstream(state + "/" + gate); }

// Runs the program with args after "--state DIR" until stop() or the end:
// by default the build that tests of the daemon use; the program's own
// tests pass buildpaths::testPortal().
class Program {
public:
    Program(const std::string& state, const std::vector<std::string>& args,
            const char* program = buildpaths::testPortalPeer()) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            // No portal outlives a test that is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            // A group of its own: a test that holds it stopped would see it
            // hung up and continued by the kernel when the test's own group
            // is left without a parent in the session (a test run started
            // in the background whose shell has ended).
            setpgid(0, 0);
            dup2(out[1], 1);
            std::vector<std::string> all = {program, "--state", state};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        // It says where it listens once it does.
        std::string said;
        char c;
        pollfd p = {out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
            said += c;
        close(out[0]);
        size_t colon = said.rfind(':');
        if (colon != std::string::npos) mPort = static_cast<uint16_t>(std::stoi(said.substr(colon + 1)));
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    uint16_t port() const { return mPort; }
    pid_t pid() const { return mPid; }
    // SIGTERM and the exit status.
    int stop() {
        if (mPid <= 0) return -1;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            // Gone before the test stopped it: a test that failed on a link
            // the portal dropped says why here.
            if (WIFSIGNALED(status))
                fprintf(stderr, "zylor-testportal (pid %d) ended by itself: signal %d\n", mPid, WTERMSIG(status));
            else
                fprintf(stderr, "zylor-testportal (pid %d) ended by itself: exit status %d\n", mPid,
                        WEXITSTATUS(status));
            mPid = -1;
            return status;
        }
        kill(mPid, SIGTERM);
        waitpid(mPid, &status, 0);
        mPid = -1;
        return status;
    }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
};

// A TLS connection that sends whole synchronous requests, one at a time.
class Client {
public:
    Client(uint16_t port, const std::string& caFile) {
        mCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(mCtx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mSSL = SSL_new(mCtx);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            SSL_set_fd(mSSL, mFd);
            SSL_set1_host(mSSL, "portal.zylor.test");
            mUp = SSL_connect(mSSL) == 1;
        }
    }
    ~Client() {
        SSL_free(mSSL);
        close(mFd);
        SSL_CTX_free(mCtx);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool up() const { return mUp; }

    // The reply body to body, or "" when the connection ended first.
    std::string request(const std::string& body) {
        uint16_t seq = ++mSeq;
        std::string wire = testportal::encodeFrame(4, seq, testportal::syncRequestHeaderPayload());
        for (size_t at = 0; at < body.size(); at += 60000)
            wire += testportal::encodeFrame(6, seq, body.substr(at, 60000));
        wire += testportal::encodeFrame(6, seq, "");
        SSL_write(mSSL, wire.data(), static_cast<int>(wire.size()));
        std::string reply;
        testportal::Frame f;
        char buf[16384];
        for (int i = 0; i < 100000; ++i) {
            while (testportal::takeFrame(mInbound, f)) {
                if (f.type == 7 && f.payload.empty()) return reply;
                if (f.type == 7) reply += f.payload;
            }
            int n = SSL_read(mSSL, buf, sizeof(buf));
            if (n <= 0) return "";
            mInbound.append(buf, static_cast<size_t>(n));
        }
        return "";
    }

private:
    SSL_CTX* mCtx = nullptr;
    SSL* mSSL = nullptr;
    int mFd = -1;
    bool mUp = false;
    uint16_t mSeq = 0;
    std::string mInbound;
};

}  // namespace portalprogram
