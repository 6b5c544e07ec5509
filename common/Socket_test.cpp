/*
 * Exercises the socket helpers with real sockets on this host and reads the results back from the
 * kernel through getsockopt, fcntl and getsockname. Peer supplies a bound TCP socket whose port
 * the kernel picked, so no test depends on a fixed port being free, and loopback builds the
 * address to reach it. The connect tests combine the two, with awaitConnect telling how a pending
 * connect ended. The others cover Unix names, options, errno mapping, address handling, UDP and
 * host names.
 */
#include "common/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace {

// zero_addr has already set the family to AF_INET. Port 0 makes a bind take any free port.
sockaddr_storage loopback(uint16_t portNetOrder = 0) {
    sockaddr_storage a;
    zero_addr(&a);
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = portNetOrder;
    return a;
}

// A bound TCP socket on 127.0.0.1 with a kernel-chosen port; listening on request.
struct Peer {
    // Stays negative when the setup fails, and the destructor then has nothing to close.
    int fd = -1;
    int port = 0;  // network byte order, as rs_set_port wants it
    explicit Peer(bool listening) {
        sockaddr_storage a = loopback();
        fd = rs_create_and_bind(SOCK_STREAM, 0, 0, &a);
        if (fd < 0) return;
        // Once the socket listens, the kernel completes connects by itself, so a test may connect
        // first and accept later in the same thread.
        if (listening) listen(fd, 4);
        sockaddr_storage bound;
        socklen_t len = sizeof(bound);
        // The bind asked for port 0, so the port really given has to be read back from the kernel.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port = rs_get_port(&bound);
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
};

// -1000 marks a failed getsockopt and lies outside the option values and error numbers that the
// tests expect.
int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, option, &value, &len) != 0) return -1000;
    return value;
}

// Waits (bounded) until fd is writable; returns its pending socket error.
int awaitConnect(int fd) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    // A pending connect makes the socket writable whether it succeeds or fails; only SO_ERROR
    // tells which, with 0 for connected.
    return intOption(fd, SOL_SOCKET, SO_ERROR);
}

TEST(SocketTest, NonBlockingConnectIsInProgressThenConnected) {
    Peer server(true);
    ASSERT_GE(server.fd, 0);
    sockaddr_storage a = loopback();
    int fd = rs_create(SOCK_STREAM, 0, server.port, &a);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rs_get_port(&a), server.port);  // the caller's address takes the port
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Has to happen before the connect: a blocking socket would wait and return 0 instead of -2.
    ASSERT_EQ(SetSocketBlockingMode(fd, 0), 0);
    EXPECT_EQ(rs_connect(fd, &a), -2);
    EXPECT_EQ(awaitConnect(fd), 0);

    sockaddr_storage peer;
    int accepted = rs_accept(server.fd, &peer);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    EXPECT_EQ(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);  // accepted sockets block
    EXPECT_EQ(rs_send(fd, "ping", 4, 0), 4);
    // Zeroed and larger than the message, so the four bytes read are followed by a NUL for the
    // string comparison.
    char buf[8] = {};
    EXPECT_EQ(read(accepted, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");
    close(accepted);
    close(fd);
}

TEST(SocketTest, CreateAndConnectKeepsASocketInProgress) {
    Peer server(true);
    sockaddr_storage a = loopback();
    // Opened directly with SOCK_NONBLOCK, so the connect below reports -2 without a separate mode
    // change.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    rs_set_port(server.port, &a);
    EXPECT_EQ(rs_connect(fd, &a), -2);
    close(fd);

    // Blocking connect through the combined helper: connected at once.
    int connected = rs_create_and_connect(SOCK_STREAM, 0, server.port, &a);
    EXPECT_GT(connected, 0);
    if (connected > 0) close(connected);
}

TEST(SocketTest, RefusedConnect) {
    Peer closedPort(false);  // bound, never listening: the kernel refuses
    ASSERT_GE(closedPort.fd, 0);
    sockaddr_storage a = loopback();
    int fd = rs_create(SOCK_STREAM, 0, closedPort.port, &a);
    ASSERT_GE(fd, 0);
    SetSocketBlockingMode(fd, 0);
    int rc = rs_connect(fd, &a);
    // The refusal may come at once or only after the wait, so both are accepted: -1 directly, or
    // -2 followed by ECONNREFUSED in SO_ERROR.
    if (rc == -2) EXPECT_EQ(awaitConnect(fd), ECONNREFUSED);
    else EXPECT_EQ(rc, -1);
    close(fd);

    // This socket blocks, so the refusal comes out of the connect itself and the helper returns -1
    // instead of a descriptor.
    EXPECT_EQ(rs_create_and_connect(SOCK_STREAM, 0, closedPort.port, &a), -1);
}

TEST(SocketTest, AbstractSocketIsReachedWithTheWholePaddedAddress) {
    // Abstract names are shared by all processes in a network namespace; the process id keeps
    // parallel runs apart.
    std::string name = "zylor-test-" + std::to_string(getpid()) + "-abstract";
    int server = rs_create_and_bind_unix(SOCK_STREAM, name.c_str());
    ASSERT_GE(server, 0);
    ASSERT_EQ(listen(server, 1), 0);

    sockaddr_un addr;
    ASSERT_EQ(rs_make_unix_addr(name.c_str(), &addr), 0);
    EXPECT_EQ(addr.sun_path[0], '\0');
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Also covers a null peer, for which rs_accept uses a buffer of its own.
    int accepted = rs_accept(server, nullptr);
    EXPECT_GE(accepted, 0);

    // The bare name (without the NUL padding) is another abstract name.
    socklen_t shortLen = offsetof(sockaddr_un, sun_path) + 1 + name.size();
    // shortLen covers the family, the leading NUL and the characters of the name. The kernel
    // compares abstract names by length as well as bytes, so no listener matches.
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_NE(connect(other, reinterpret_cast<sockaddr*>(&addr), shortLen), 0);

    // The same name can't be bound twice.
    EXPECT_LT(rs_create_and_bind_unix(SOCK_STREAM, name.c_str()), 0);
    for (int fd : {other, client, accepted, server}) close(fd);
}

TEST(SocketTest, AbstractNameLengthIsChecked) {
    sockaddr_un addr;
    const size_t room = sizeof(addr.sun_path) - 1;  // after the leading NUL
    std::string longest(room, 'n');
    std::string tooLong(room + 1, 'n');
    EXPECT_EQ(rs_make_unix_addr(longest.c_str(), &addr), 0);
    // memcmp, because the longest name leaves no room for a terminating NUL and a string
    // comparison would run past the array.
    EXPECT_EQ(memcmp(addr.sun_path + 1, longest.data(), room), 0);
    EXPECT_EQ(rs_make_unix_addr(tooLong.c_str(), &addr), -1);
    EXPECT_EQ(rs_make_unix_addr(nullptr, &addr), -1);
    // The length is checked before a socket is opened, so this failure leaves no descriptor
    // behind.
    EXPECT_EQ(rs_create_and_bind_unix(SOCK_STREAM, tooLong.c_str()), -1);
}

// One set of keep-alive arguments and the values the kernel should report afterwards.
struct KeepAliveCase {
    const char* name;
    int idle, interval, count;
    int wantIdle, wantInterval, wantCount;  // -1: the kernel default stays
};

TEST(SocketTest, KeepAliveOptionsReadBack) {
    const KeepAliveCase cases[] = {
        {"all set", 120, 15, 4, 120, 15, 4},
        {"bad interval still sets count", 60, 0, 5, 60, -1, 5},
        {"bad idle stops before the rest", 0, 20, 6, -1, -1, -1},
    };
    for (const KeepAliveCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // The defaults are system settings that differ between machines, so they are read from the
        // fresh socket before anything is changed.
        int idle0 = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
        int intvl0 = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
        int cnt0 = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
        SetSocketKeepAlive(fd, c.idle, c.interval, c.count);
        // Holds even for the refused idle time, since SO_KEEPALIVE is switched on before the
        // timings are tried.
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.wantIdle < 0 ? idle0 : c.wantIdle);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                  c.wantInterval < 0 ? intvl0 : c.wantInterval);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.wantCount < 0 ? cnt0 : c.wantCount);
        close(fd);
    }
}

TEST(SocketTest, DescriptorModes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SetSocketNoDelayMode(fd, 1), 0);
    EXPECT_NE(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(SetSocketNoDelayMode(fd, 0), 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);

    EXPECT_EQ(SetSocketBlockingMode(fd, 0), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(SetSocketBlockingMode(fd, 1), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(SetFDInheritable(fd, 0), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(SetFDInheritable(fd, 1), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(SetSocketReadTimeout(fd, 7), 0);
    EXPECT_EQ(SetSocketWriteTimeout(fd, 9), 0);
    timeval tv;
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 7);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 9);
    close(fd);
    // F_GETFL fails on the closed number, and its negative result is handed back before any flag
    // is set.
    EXPECT_LT(SetSocketBlockingMode(fd, 0), 0);  // closed descriptor
}

TEST(SocketTest, SockIOErrorMapsWouldBlockToMinusTwo) {
    const struct {
        // EINTR is listed to show that an interrupted call counts as a failure, not as one in
        // progress.
        int err, want;
    } cases[] = {{EAGAIN, -2}, {EINPROGRESS, -2}, {ECONNREFUSED, -1}, {EINTR, -1}};
    for (const auto& c : cases) {
        errno = c.err;
        EXPECT_EQ(GetSockIOError(), c.want) << c.err;
    }
}

TEST(SocketTest, AddressSizesAndPorts) {
    sockaddr_storage a;
    zero_addr(&a);
    EXPECT_EQ(a.ss_family, AF_INET);
    // 16 is the size of sockaddr_in; sockaddr_in6 below takes 28.
    EXPECT_EQ(sizeOfAddr(&a), 16);
    rs_set_port(htons(995), &a);
    EXPECT_EQ(rs_get_port(&a), htons(995));
    rs_set_port(0x12345, &a);  // low 16 bits only
    EXPECT_EQ(rs_get_port(&a), 0x2345);

    a.ss_family = AF_INET6;
    EXPECT_EQ(sizeOfAddr(&a), 28);
    rs_set_port(htons(443), &a);
    EXPECT_EQ(rs_get_port(&a), htons(443));

    sockaddr_storage before;
    // The filler makes a stray write visible anywhere in the structure: for a family without a
    // port, rs_set_port has to leave all bytes as they were.
    memset(&a, 0x5a, sizeof(a));
    a.ss_family = AF_UNIX;
    before = a;
    EXPECT_EQ(sizeOfAddr(&a), -1);
    EXPECT_EQ(rs_get_port(&a), -1);
    rs_set_port(80, &a);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
}

TEST(SocketTest, UdpSendToReachesABoundSocket) {
    sockaddr_storage a = loopback();
    int receiver = rs_create_and_bind(SOCK_DGRAM, 0, 0, &a);
    ASSERT_GE(receiver, 0);
    sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &len);

    // The sender is never bound here; the kernel gives it a port with its first datagram.
    int sender = rs_create(SOCK_DGRAM, 0, 0, &a);
    ASSERT_GE(sender, 0);
    EXPECT_EQ(rs_sendto(sender, "dns?", 4, 0, &bound), 4);
    // Refused before the system call, so the only datagram waiting for the receiver is the
    // four-byte one.
    EXPECT_EQ(rs_sendto(sender, "x", -1, 0, &bound), -1);
    char buf[8] = {};
    EXPECT_EQ(recv(receiver, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "dns?");
    close(sender);
    close(receiver);
}

TEST(SocketTest, ResolveNameHonoursMax) {
    sockaddr_storage out[2];
    // The filler shows which entries were written: an untouched one reads as family 0x7777.
    memset(out, 0x77, sizeof(out));
    ASSERT_EQ(rs_resolve_name("127.0.0.1", out, 1), 1);
    EXPECT_EQ(out[0].ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&out[0])->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(out[1].ss_family, 0x7777);  // untouched beyond max
    EXPECT_EQ(rs_resolve_name("127.0.0.1", out, 0), 0);
    EXPECT_EQ(rs_resolve_name("", out, 2), 0);
    EXPECT_EQ(rs_resolve_name(nullptr, out, 2), 0);
}

TEST(SocketTest, MachineNameIsCutAndTerminated) {
    char full[64];
    rs_get_machine_name(full, sizeof(full));
    EXPECT_EQ(strchr(full, '.'), nullptr);
    // Room for two characters and the NUL, so a longer host name has to be cut.
    char shortName[3];
    memset(shortName, 'x', sizeof(shortName));
    EXPECT_EQ(rs_get_machine_name(shortName, sizeof(shortName)), shortName);
    EXPECT_LE(strlen(shortName), 2u);
    // Compares only as many characters as were kept, so the check also holds for host names of one
    // or two letters.
    EXPECT_EQ(strncmp(shortName, full, strlen(shortName)), 0);
}

}  // namespace
