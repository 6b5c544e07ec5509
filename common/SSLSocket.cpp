#include "common/SSLSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/SSLConf.h"
#include "common/SSLCtx.h"
#include "common/Socket.h"
#include "common/StringUtils.h"

SSLSocket::SSLSocket(SSLCtx* context, int fd)
    : mSSL(nullptr), mSocket(-1), mShutSocket(-1) {
    SSLConf* conf = SSLConf::instance();
    mSSL = SSL_new(context->getSSLCtx());
    if (!mSSL) throw Exception(std::string("Failed to cerate ssl socket: ") + SSLConf::getError());
    SSL_set_ex_data(mSSL, conf->getSSLCtxIdx(), context);
    if (fd >= 0) attach(fd);
}

namespace {

// How long a closing connection waits for the peer to take its close_notify
// and to end its side. Waiting longer would stall the thread that deletes
// the socket; what matters for the data is that we never reset.
const int kCloseWaitMs = 1000;

int msLeft(const std::chrono::steady_clock::time_point& deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads and drops what the peer sent until its end, a failure, or the
// deadline. A descriptor closed with unread bytes in its receive queue makes
// the kernel reset the connection, and a reset discards the bytes still
// queued for the peer: the last megabytes of an upload.
void drainUntilEnd(int fd, const std::chrono::steady_clock::time_point& deadline) {
    char scrap[16384];
    for (int round = 0; round < 1000; ++round) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p = {fd, POLLIN, 0};
        int wait = msLeft(deadline);
        if (wait == 0 || poll(&p, 1, wait) <= 0) return;
    }
}

}  // namespace

SSLSocket::~SSLSocket() {
    int live = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    {
        std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
        // close_notify only while our descriptor is still open: after
        // closeSocket() the number may already belong to someone else.
        if (mSocket >= 0) {
            SetSocketBlockingMode(mSocket, 0);  // never wait for the peer here
            for (int round = 0; round < 100; ++round) {
                int rc = SSL_shutdown(mSSL);
                if (rc >= 0 || SSL_get_error(mSSL, rc) != SSL_ERROR_WANT_WRITE) break;
                // A full send queue: the alert goes out once there is room.
                pollfd p = {mSocket, POLLOUT, 0};
                int wait = msLeft(deadline);
                if (wait == 0 || poll(&p, 1, wait) <= 0) break;
            }
            live = mSocket;
            mSocket = -1;
        }
        ERR_clear_error();
    }
    if (live >= 0) {
        // In order: our end of the stream after everything queued, then what
        // the peer still sends, then the descriptor.
        shutdown(live, SHUT_WR);
        drainUntilEnd(live, deadline);
        close(live);
    }
    if (mShutSocket >= 0) {
        drainUntilEnd(mShutSocket, std::chrono::steady_clock::now());
        close(mShutSocket);
    }
    SSL_free(mSSL);
}

void SSLSocket::attach(int fd) {
    std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
    mSocket = fd;
    SSL_set_fd(mSSL, fd);
}

int SSLSocket::Connect(const sockaddr_storage* address, uint16_t port) {
    sockaddr_storage copy = *address;
    std::string failure = "Connection to ip " +
                          IPAddress(reinterpret_cast<const sockaddr*>(address)).str() + " port " +
                          std::to_string(port) + " failed";
    if (mSocket >= 0) closeSocket();
    int fd = rs_create(SOCK_STREAM, 0, htons(port), &copy);
    if (fd < 0) throw Exception(failure);
    mSocket = fd;
    SetSocketBlockingMode(fd, 0);
    int rc = rs_connect(fd, &copy);
    if (rc != 0 && rc != -2) throw Exception(failure);
    attach(fd);
    return rc;
}

void SSLSocket::SSLConnect(rs_in_addr ip, uint16_t port) {
    if (mSocket >= 0) closeSocket();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception("Connect to socket failed");
    mSocket = fd;
    SetSocketBlockingMode(fd, 1);
    SetSocketKeepAlive(fd, 120, 15, 4);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
        throw Exception("Connect to socket failed");
    blockingHandshake();
}

void SSLSocket::SSLConnect(sockaddr_storage* address) {
    if (mSocket >= 0) closeSocket();
    int fd = socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception("Connect to socket failed");
    mSocket = fd;
    SetSocketBlockingMode(fd, 1);
    if (rs_connect(fd, address) < 0) throw Exception("Connect to socket failed");
    blockingHandshake();
}

void SSLSocket::blockingHandshake() {
    attach(mSocket);
    std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
    if (SSL_connect(mSSL) <= 0) {
        ERR_clear_error();
        throw Exception("connection refused");
    }
}

void SSLSocket::VerifyCert(const char* host) {
    X509ServerCert cert(mSSL);
    cert.CheckCertCommonName(host ? host : "");
}

const char* SSLSocket::getClientName() {
    std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
    X509* own = SSL_get_certificate(mSSL);
    if (!own) return nullptr;
    X509_NAME* subject = X509_get_subject_name(own);
    int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (i < 0) return nullptr;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    return reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
}

void SSLSocket::closeSocket() {
    std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
    if (mSocket < 0) return;
    // Wakes a reader or writer waiting on the descriptor; the connection
    // then points at no descriptor. The number itself stays ours until the
    // object goes: a stream may be about to wait on it outside the lock, and
    // must find this dead socket there, never someone else's.
    shutdown(mSocket, SHUT_RDWR);
    SSL_set_fd(mSSL, -1);
    if (mShutSocket >= 0) close(mShutSocket);  // from an earlier connection
    mShutSocket = mSocket;
    mSocket = -1;
}

X509ServerCert::X509ServerCert(SSL* connection) : mCert(nullptr) {
    {
        // A reader may be replacing the session (new tickets) meanwhile.
        std::unique_lock<std::mutex> lock = SSLConf::lockConnection(connection);
        mCert = connection ? SSL_get1_peer_certificate(connection) : nullptr;
    }
    if (!mCert) throw Exception("Failed to get peer's certificate");
}

X509ServerCert::~X509ServerCert() { X509_free(mCert); }

std::string X509ServerCert::removeFirstName(std::string name) {
    std::vector<std::string> labels;
    StringUtils::tokenize(name, labels, ".");
    if (labels.size() < 2) return name;
    return StringUtils::untokenize(labels.begin() + 1, labels.end(), ".");
}

void X509ServerCert::CheckCertCommonName(std::string host) {
    char cn[256];
    memset(cn, 0, sizeof(cn));
    int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(mCert), NID_commonName, cn, sizeof(cn));
    // Keep every byte: a name with a NUL inside ("portal.com\0.evil.net")
    // must not pass for the part before the NUL.
    std::string commonName(cn, length > 0 ? static_cast<size_t>(length) : 0);
    std::string certRest = removeFirstName(commonName);

    std::vector<std::string> labels;
    StringUtils::tokenize(commonName, labels, ".");
    bool match;
    if (!labels.empty() && labels[0] == "*") {
        // The wildcard stands for exactly one whole label of the host.
        size_t dot = host.find('.');
        match = dot != std::string::npos && dot > 0 &&
                host.compare(dot + 1, std::string::npos, certRest) == 0;
    } else {
        // The host itself, or a sibling server of the same domain ("p.b.c"
        // for "q.b.c": the portal's servers share certificates). The domain
        // must have two labels at least, so that "evil.com" never passes for
        // "portal.com".
        size_t dot = host.find('.');
        bool sibling = certRest.find('.') != std::string::npos && dot != std::string::npos &&
                       dot > 0 && host.compare(dot + 1, std::string::npos, certRest) == 0;
        match = !commonName.empty() && (host == commonName || sibling);
    }
    if (!match)
        throw Exception("Peer's CN " + host + " doesn't match the certificate CN " + commonName);
}
