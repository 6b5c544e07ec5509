/*
 * Wraps the system's socket calls so that callers deal in plain ints and sockaddr_storage. The
 * creating helpers build on one another: rs_create opens the descriptor and stores the port in the
 * address, while rs_create_and_bind and rs_create_and_connect give it a copy of the caller's
 * address and pass that copy on to rs_bind or rs_connect. sizeOfAddr derives the length the kernel
 * wants from the family, so the family must be set first. When a later step fails, the new
 * descriptor is closed before the error is returned.
 */
#include "common/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/Dlog.h"

int SetSocketBlockingMode(int fd, int blocking) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return flags;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

int SetFDInheritable(int fd, int inheritable) {
    // Close-on-exec lives in the descriptor flags (F_GETFD), apart from the status flags that hold
    // O_NONBLOCK.
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) return flags;
    flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    return fcntl(fd, F_SETFD, flags);
}

int SetSocketNoDelayMode(int fd, int on) {
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

namespace {
// option is SO_RCVTIMEO or SO_SNDTIMEO. Zero seconds switches the timeout off, so a blocking call
// may then wait without limit.
int setTimeout(int fd, int option, int seconds) {
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

int setIntOption(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof(value));
}
}  // namespace

int SetSocketReadTimeout(int fd, int seconds) { return setTimeout(fd, SO_RCVTIMEO, seconds); }

int SetSocketWriteTimeout(int fd, int seconds) { return setTimeout(fd, SO_SNDTIMEO, seconds); }

// A refused idle time ends the setup, but a refused interval does not keep the count from being
// set. SO_KEEPALIVE is on by then, so with idle 0 the socket still probes at the kernel's default
// timings.
void SetSocketKeepAlive(int fd, int idle, int interval, int count) {
    if (setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) < 0) {
        DlogFunc(1, "Failed to set SO_KEEPALIVE on %d", fd);
        return;
    }
    if (setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) < 0) {
        DlogFunc(1, "Failed to set TCP_KEEPIDLE to %d on %d", idle, fd);
        return;
    }
    if (setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval) < 0)
        DlogFunc(1, "Failed to set TCP_KEEPINTVL to %d on %d", interval, fd);
    if (setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count) < 0)
        DlogFunc(1, "Failed to set TCP_KEEPCNT to %d on %d", count, fd);
}

// Ends the sending side only: the peer sees the end of the stream, and what it still sends can be
// read here.
int rs_shutdown(int fd) { return shutdown(fd, SHUT_WR); }

// Must run right after the failed call, before anything else can change errno.
int GetSockIOError() { return (errno == EAGAIN || errno == EINPROGRESS) ? -2 : -1; }

void zero_addr(sockaddr_storage* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->ss_family = AF_INET;
}

int sizeOfAddr(const sockaddr_storage* addr) {
    switch (addr->ss_family) {
        case AF_INET: return sizeof(sockaddr_in);
        case AF_INET6: return sizeof(sockaddr_in6);
        default: return -1;
    }
}

// No byte swapping happens here, so callers pass htons(port). Higher bits are dropped: 0x12345 is
// stored as 0x2345.
void rs_set_port(int port, sockaddr_storage* addr) {
    uint16_t value = static_cast<uint16_t>(port);
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(addr)->sin_port = value;
    else if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = value;
}

int rs_get_port(const sockaddr_storage* addr) {
    if (addr->ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(addr)->sin_port;
    if (addr->ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port;
    // Ports lie between 0 and 65535, so -1 cannot be mistaken for one.
    return -1;
}

int rs_create(int type, int protocol, int port, sockaddr_storage* addr) {
    int fd = socket(addr->ss_family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        DlogFunc(1, "Failed to create socket");
        return fd;
    }
    // With the port filled in, the caller can hand the same address straight to rs_bind or
    // rs_connect. A failed creation leaves addr as it was.
    rs_set_port(port, addr);
    return fd;
}

int rs_create_and_bind(int type, int protocol, int port, const sockaddr_storage* addr) {
    // Works on a copy because rs_create writes the port. The port argument replaces the one in
    // addr, and 0 lets the kernel choose.
    sockaddr_storage local = *addr;
    int fd = rs_create(type, protocol, port, &local);
    if (fd < 0) return fd;
    // Must precede the bind to have an effect on it: a server can then take its port again while
    // old connections are in TIME_WAIT.
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    int rc = rs_bind(fd, &local);
    if (rc < 0) {
        close(fd);
        return rc;
    }
    return fd;
}

int rs_create_and_connect(int type, int protocol, int port, const sockaddr_storage* addr) {
    sockaddr_storage remote = *addr;
    int fd = rs_create(type, protocol, port, &remote);
    if (fd < 0) {
        DlogFunc(1, "Failed to create socket");
        return fd;
    }
    int rc = rs_connect(fd, &remote);
    // -2 means a non-blocking connect is under way (type may carry SOCK_NONBLOCK), so the
    // descriptor is kept and returned like a connected one. The caller can wait for it to become
    // writable and then read SO_ERROR.
    if (rc < 0 && rc != -2) {
        close(fd);
        return rc;
    }
    return fd;
}

int rs_create_and_bind_multicast(int type, int protocol, int port,
                                 const sockaddr_storage* group) {
    int fd = socket(group->ss_family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        DlogFunc(1, "bind_multicast failed to create socket");
        return fd;
    }
    // Lets several receivers on this host share the port. Unlike in rs_create_and_bind, a failure
    // here ends the call.
    int rc = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (rc < 0) {
        DlogFunc(1, "bind_multicast so_reuseaddr failed with rc = %d", rc);
        close(fd);
        return rc;
    }
    // The socket is bound to the wildcard address; the group's own address is used only for the
    // join below.
    sockaddr_storage any;
    memset(&any, 0, sizeof(any));
    any.ss_family = group->ss_family;
    // The port comes in host order here, and rs_set_port stores what it gets, so it is swapped
    // first.
    rs_set_port(htons(static_cast<uint16_t>(port)), &any);
    rc = rs_bind(fd, &any);
    if (rc < 0) {
        DlogFunc(1, "bind_multicast failed to bind rc=%d", rc);
        close(fd);
        return rc;
    }
    ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    // INADDR_ANY leaves the choice of the interface to the kernel.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
    if (rc < 0) {
        DlogFunc(1, "bind_multicast ip_add_membership failed with rc = %d", rc);
        close(fd);
        return rc;
    }
    return fd;
}

int rs_make_unix_addr(const char* name, sockaddr_un* addr) {
    // The first path byte stays NUL (abstract namespace); the name must leave it room.
    if (!name || strlen(name) > sizeof(addr->sun_path) - 1) return -1;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // No terminator is copied, as the memset has already zeroed the rest. With Linux's 108-byte
    // sun_path, a name of 107 bytes fills it to the end.
    memcpy(addr->sun_path + 1, name, strlen(name));
    return 0;
}

int rs_create_and_bind_unix(int type, const char* name) {
    sockaddr_un addr;
    if (rs_make_unix_addr(name, &addr) < 0) {
        DlogFunc(1, "Unix socket name too long: %s", name ? name : "(null)");
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DlogFunc(1, "Failed to create unix socket");
        return fd;
    }
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc < 0) {
        close(fd);
        return rc;
    }
    return fd;
}

int rs_bind(int fd, const sockaddr_storage* addr) {
    return bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeOfAddr(addr));
}

int rs_sendto(int fd, const void* buf, int len, int flags, const sockaddr_storage* to) {
    // A negative length would turn into a huge size_t in the system call.
    if (len < 0) return -1;
    return sendto(fd, buf, len, flags, reinterpret_cast<const sockaddr*>(to), sizeOfAddr(to));
}

int rs_send(int fd, const void* buf, int len, int flags) {
    if (len < 0) return -1;
    return send(fd, buf, len, flags);
}

int rs_connect(int fd, const sockaddr_storage* addr) {
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(addr), sizeOfAddr(addr));
    return rc < 0 ? GetSockIOError() : rc;
}

int rs_accept(int fd, sockaddr_storage* peer) {
    sockaddr_storage local;
    // A caller that does not care who connected passes null; the address then lands in a local
    // that is dropped.
    sockaddr_storage* where = peer ? peer : &local;
    socklen_t len = sizeof(*where);
    int s = accept4(fd, reinterpret_cast<sockaddr*>(where), &len, SOCK_CLOEXEC);
    if (s < 0) return s;
    SetSocketBlockingMode(s, 1);
    return s;
}

int rs_wait_ready(int fd, int forWrite, int seconds) {
    pollfd p;
    p.fd = fd;
    p.events = forWrite ? POLLOUT : POLLIN;
    p.revents = 0;
    // Negative seconds wait without limit, and 0 only checks. The product is formed in 64 bits and
    // capped, since it leaves the int range from 2147484 seconds on: 3000000 gives 2147483647 ms
    // instead of a negative number.
    long long ms = seconds < 0 ? -1 : static_cast<long long>(seconds) * 1000;
    if (ms > 0x7fffffff) ms = 0x7fffffff;
    for (;;) {
        int rc = poll(&p, 1, static_cast<int>(ms));
        // Errors and hang-ups count as ready too, as poll reports them unasked; the next call on
        // the socket then shows what happened.
        if (rc >= 0) return rc > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

int rs_resolve_name(const char* host, sockaddr_storage* out, int max) {
    if (!host || !out || max <= 0) return 0;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        DlogFunc(2, "Failed to resolve %s: %s", host, gai_strerror(rc));
        return 0;
    }
    int count = 0;
    for (addrinfo* ai = list; ai && count < max; ai = ai->ai_next) {
        memset(&out[count], 0, sizeof(out[count]));
        size_t len = ai->ai_addrlen < sizeof(out[count]) ? ai->ai_addrlen : sizeof(out[count]);
        memcpy(&out[count], ai->ai_addr, len);
        ++count;
    }
    freeaddrinfo(list);
    return count;
}

char* rs_get_machine_name(char* out, int size) {
    if (!out || size <= 0) return out;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) name[0] = '\0';
    // gethostname need not terminate a name that it had to cut.
    name[sizeof(name) - 1] = '\0';
    char* dot = strchr(name, '.');
    if (dot) *dot = '\0';
    // Cuts and terminates in one step: "server" with size 3 becomes "se".
    snprintf(out, size, "%s", name);
    return out;
}
