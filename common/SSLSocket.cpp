#include "common/SSLSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <string.h>
#include <unistd.h>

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

SSLSocket::~SSLSocket() {
    {
        std::unique_lock<std::mutex> lock = SSLConf::lockConnection(mSSL);
        // close_notify only while our descriptor is still open: after
        // closeSocket() the number may already belong to someone else.
        if (mSocket >= 0) {
            SetSocketBlockingMode(mSocket, 0);  // never wait for the peer here
            SSL_shutdown(mSSL);
        }
        ERR_clear_error();
        if (mSocket >= 0) {
            close(mSocket);
            mSocket = -1;
        }
        if (mShutSocket >= 0) close(mShutSocket);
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
