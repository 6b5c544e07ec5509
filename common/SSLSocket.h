#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/InetHelpers.h"

class SSLCtx;

// One TLS connection over one TCP descriptor, which it owns. Made without a
// socket; Connect attaches a socket in progress, the handshake is driven from
// outside on getSSL(), VerifyCert checks the host, and the SSL streams use the
// connection. closeSocket() may be called from any thread to end a
// connection others read and write (it takes the connection's lock); the
// rest is for the thread that owns the object.
class SSLSocket {
public:
    // fd < 0: no socket yet. The context must outlive the socket.
    SSLSocket(SSLCtx* context, int fd = -1);
    // An open connection is closed in order, so that nothing written is
    // lost: close_notify, our end of the stream, what the peer still sends
    // (waiting about a second at most for its end), then the descriptor.
    ~SSLSocket();
    SSLSocket(const SSLSocket&) = delete;
    SSLSocket& operator=(const SSLSocket&) = delete;

    SSL* getSSL() { return mSSL; }
    // -1 after closeSocket().
    int getSocket() const { return mSocket; }

    // Non-blocking TCP connect to address:port (port in host byte order).
    // 0 when connected at once, -2 while in progress; throws otherwise.
    int Connect(const sockaddr_storage* address, uint16_t port);
    // Blocking connect and handshake; ip in network byte order.
    void SSLConnect(rs_in_addr ip, uint16_t port);
    void SSLConnect(sockaddr_storage* address);

    // Checks the peer certificate's common name against the dialled host.
    void VerifyCert(const char* host);
    // The common name of our own certificate, null when there is none.
    const char* getClientName();

    // Ends the TCP side: waiters on the descriptor wake and fail. The
    // descriptor number is released only with the object.
    void closeSocket();

private:
    void attach(int fd);
    void blockingHandshake();

    SSL* mSSL;        // owned
    int mSocket;      // owned, -1 when none
    int mShutSocket;  // owned: shut down by closeSocket(), closed with the object
};

// The peer certificate of a connection, for the host-name check. Used by the
// thread that owns the connection.
class X509ServerCert {
public:
    explicit X509ServerCert(SSL* connection);
    ~X509ServerCert();
    X509ServerCert(const X509ServerCert&) = delete;
    X509ServerCert& operator=(const X509ServerCert&) = delete;

    // Throws when host doesn't match the certificate's common name.
    void CheckCertCommonName(std::string host);
    // name without its first label; a name of one label comes back whole.
    static std::string removeFirstName(std::string name);

private:
    X509* mCert;  // owned
};
