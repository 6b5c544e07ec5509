#pragma once

#include <sys/socket.h>
#include <sys/un.h>

// The thin socket layer under every connection. C-style helpers: they return
// a descriptor or 0 for success, a negative value for failure, and -2 from
// the connect functions while a non-blocking connect is in progress. They
// log their failures themselves. Safe to call from any thread.
//
// Addresses travel as sockaddr_storage with the family in the first field.

// Descriptor modes; each returns the result of the last system call.
int SetSocketBlockingMode(int fd, int blocking);
int SetFDInheritable(int fd, int inheritable);
int SetSocketNoDelayMode(int fd, int on);
int SetSocketReadTimeout(int fd, int seconds);
int SetSocketWriteTimeout(int fd, int seconds);
void SetSocketKeepAlive(int fd, int idle, int interval, int count);
int rs_shutdown(int fd);
// -2 when errno says the call would block or is in progress, else -1.
int GetSockIOError();

// Addresses.
void zero_addr(sockaddr_storage* addr);
int sizeOfAddr(const sockaddr_storage* addr);
// Stores the low 16 bits of port as given (network byte order) for IPv4 and
// IPv6; other families are left alone.
void rs_set_port(int port, sockaddr_storage* addr);
int rs_get_port(const sockaddr_storage* addr);

// Creation and use. Every created socket is close-on-exec.
int rs_create(int type, int protocol, int port, sockaddr_storage* addr);
int rs_create_and_bind(int type, int protocol, int port, const sockaddr_storage* addr);
int rs_create_and_connect(int type, int protocol, int port, const sockaddr_storage* addr);
// port in host byte order here.
int rs_create_and_bind_multicast(int type, int protocol, int port,
                                 const sockaddr_storage* group);
// Abstract-namespace Unix socket; see rs_make_unix_addr for the name clients use.
int rs_create_and_bind_unix(int type, const char* name);
// Fills addr with the abstract name: a leading NUL, name, NUL bytes up to the
// end. The address length is always sizeof(sockaddr_un), on both sides.
// Returns -1 (addr untouched) when name does not fit.
int rs_make_unix_addr(const char* name, sockaddr_un* addr);
int rs_bind(int fd, const sockaddr_storage* addr);
int rs_sendto(int fd, const void* buf, int len, int flags, const sockaddr_storage* to);
int rs_send(int fd, const void* buf, int len, int flags);
int rs_connect(int fd, const sockaddr_storage* addr);
// The accepted socket is put into blocking mode.
int rs_accept(int fd, sockaddr_storage* peer);

// Waits until fd is readable (forWrite 0) or writable, at most seconds:
// 1 ready, 0 timed out, -1 failure. Interrupted waits go on.
int rs_wait_ready(int fd, int forWrite, int seconds);

// Names.
// Up to max IPv4 stream addresses of host; their number, 0 on failure.
int rs_resolve_name(const char* host, sockaddr_storage* out, int max);
// The host name up to its first dot, cut to size - 1 characters.
char* rs_get_machine_name(char* out, int size);
