#pragma once

// Test certificates made with the OpenSSL API in a temp dir, and a real TLS
// server on 127.0.0.1 (port 0) running on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Socket.h"
#include "testsupport/Deadline.h"
#include "testsupport/TempDir.h"

namespace tlstest {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A key and its certificate.
struct Identity {
    KeyPtr key;
    CertPtr cert;
};

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Subject entries as {short name, value} pairs, in order.
using Name = std::vector<std::pair<std::string, std::string>>;

inline Identity makeIdentity(const Name& subject, const Identity* issuer, long notBeforeOffset,
                             long notAfterOffset, bool isCA) {
    static std::atomic<long> serial{1};
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    require(id.key != nullptr, "key");
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfterOffset);
    X509_NAME* name = X509_get_subject_name(c);
    for (const auto& e : subject)
        X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(e.second.data()),
                                   static_cast<int>(e.second.size()), -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(c, id.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                              isCA ? "critical,CA:TRUE" : "CA:FALSE");
    require(ext != nullptr, "extension");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    require(X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "sign");
    return id;
}

// A temp dir holding PEM files; removed with everything in it.
class PEMDir {
public:
    // Writes the certificates (first the leaf, then its chain) and the key.
    std::string writePEM(const std::string& file, const std::vector<const Identity*>& certs,
                         const Identity* keyOf) {
        std::string path = mDir.file(file);
        FILE* f = fopen(path.c_str(), "w");
        require(f != nullptr, "open pem");
        for (const Identity* id : certs) PEM_write_X509(f, id->cert.get());
        if (keyOf) PEM_write_PrivateKey(f, keyOf->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        return path;
    }
    const std::string& path() const { return mDir.path(); }

private:
    ::TempDir mDir{"zylor-tls"};
};

// The test PKI: a trusted CA, and leaves made on demand.
class TestPKI {
public:
    TestPKI()
        : mCA(makeIdentity({{"C", "XX"}, {"O", "Zylor Test"}, {"CN", "Zylor Test CA"}}, nullptr,
                           -3600, 86400 * 30, true)) {
        mCAFile = mDir.writePEM("trustedCAs.pem", {&mCA}, nullptr);
    }

    const std::string& caFile() const { return mCAFile; }
    const Identity& ca() const { return mCA; }
    PEMDir& dir() { return mDir; }

    // A leaf with common name cn signed by the test CA, valid from
    // notBefore to notAfter seconds from now; returns its PEM file.
    std::string leaf(const std::string& cn, long notBefore = -3600, long notAfter = 86400) {
        Identity id = makeIdentity({{"O", "Zylor Test"}, {"CN", cn}}, &mCA, notBefore, notAfter,
                                   false);
        return mDir.writePEM("leaf" + std::to_string(mCount++) + ".pem", {&id}, &id);
    }

    // A leaf that signs itself.
    std::string selfSigned(const std::string& cn) {
        Identity id = makeIdentity({{"O", "Zylor Test"}, {"CN", cn}}, nullptr, -3600, 86400, false);
        return mDir.writePEM("self" + std::to_string(mCount++) + ".pem", {&id}, &id);
    }

    // A leaf signed by a root of its own (not trusted), the root sent along
    // in the chain; the root's subject and issuer is rootName.
    std::string leafUnderOwnRoot(const std::string& cn, const Name& rootName) {
        Identity root = makeIdentity(rootName, nullptr, -3600, 86400, true);
        Identity id = makeIdentity({{"O", "Zylor Test"}, {"CN", cn}}, &root, -3600, 86400, false);
        return mDir.writePEM("chain" + std::to_string(mCount++) + ".pem", {&id, &root}, &id);
    }

private:
    PEMDir mDir;
    Identity mCA;
    std::string mCAFile;
    int mCount = 0;
};

// Drives a client handshake on a connection whose connect may still be in
// progress (bounded); true once it completed.
inline bool clientHandshake(SSL* ssl, int fd) {
    for (int i = 0; i < 100; ++i) {
        int rc = SSL_connect(ssl);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return false;
        }
        if (rs_wait_ready(fd, err == SSL_ERROR_WANT_WRITE, 5) != 1) return false;
    }
    return false;
}

// A TLS server on 127.0.0.1 serving each connection on a thread of its own
// until destroyed.
class TestTLSServer {
public:
    enum Mode {
        ECHO,             // writes back what it reads
        SINK,             // keeps what it reads
        SILENT,           // sends nothing and reads nothing
        CLOSE_TLS,        // closes the TLS session after the handshake
        CLOSE_TCP_AT_ONCE // accepts and closes without TLS
    };

    // alert not 0: every handshake is aborted with that TLS alert (an
    // SSL_AD_ value) when the client's hello arrives.
    TestTLSServer(const std::string& pemFile, Mode mode, int alert = 0)
        : mMode(mode), mAlert(alert) {
        signal(SIGPIPE, SIG_IGN);  // the daemon ignores it too
        mCtx = SSL_CTX_new(TLS_server_method());
        require(mCtx != nullptr, "server ctx");
        if (alert) SSL_CTX_set_client_hello_cb(mCtx, &TestTLSServer::abortHello, this);
        require(SSL_CTX_use_certificate_chain_file(mCtx, pemFile.c_str()) == 1, "server cert");
        require(SSL_CTX_use_PrivateKey_file(mCtx, pemFile.c_str(), SSL_FILETYPE_PEM) == 1,
                "server key");
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0, "bind");
        require(listen(mListen, 8) == 0, "listen");
        socklen_t len = sizeof(a);
        getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }

    ~TestTLSServer() {
        mStop = true;
        mCond.notify_all();
        mThread.join();
        close(mListen);
        SSL_CTX_free(mCtx);
    }
    TestTLSServer(const TestTLSServer&) = delete;
    TestTLSServer& operator=(const TestTLSServer&) = delete;

    uint16_t port() const { return mPort; }
    sockaddr_storage address() const {
        sockaddr_storage s{};
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return s;
    }

    // Waits (at most ms) until the server has received at least n bytes.
    bool waitReceived(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return mReceived.size() >= n; });
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }
    int handshakes() const { return mHandshakes; }
    // A SILENT server starts reading (and keeping) what it is sent.
    void resume() { mResumed = true; }
    // Waits (at most ms) until a client has ended its TLS session properly.
    bool waitCloseNotify(int ms = 5000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return mCloseNotifies > 0; });
    }

private:
    static int abortHello(SSL*, int* alert, void* self) {
        *alert = static_cast<TestTLSServer*>(self)->mAlert;
        return SSL_CLIENT_HELLO_ERROR;
    }

    void run() {
        while (!mStop) {
            pollfd p = {mListen, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (mMode == CLOSE_TCP_AT_ONCE) {
                close(fd);
                continue;
            }
            mServing.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
        for (std::thread& t : mServing) t.join();
    }

    void serve(int fd) {
        timeval tv = {0, 50000};  // lets the loop see mStop
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        SSL* ssl = SSL_new(mCtx);
        SSL_set_fd(ssl, fd);
        int rc;
        Deadline deadline(std::chrono::seconds(10));
        while ((rc = SSL_accept(ssl)) <= 0 && !mStop &&
               SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ && !deadline.passed()) {
        }
        if (rc == 1) {
            ++mHandshakes;
            if (mMode == CLOSE_TLS) SSL_shutdown(ssl);
            else exchange(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    void exchange(SSL* ssl) {
        char buf[8192];
        while (!mStop) {
            if (mMode == SILENT && !mResumed) {
                std::unique_lock<std::mutex> lock(mMutex);
                mCond.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) {
                int err = SSL_get_error(ssl, n);
                ERR_clear_error();
                if (err == SSL_ERROR_WANT_READ) continue;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    ++mCloseNotifies;
                    mCond.notify_all();
                }
                return;
            }
            if (mMode == ECHO) {
                int off = 0;
                while (off < n && !mStop) {
                    int w = SSL_write(ssl, buf + off, n - off);
                    if (w <= 0) {
                        int err = SSL_get_error(ssl, w);
                        ERR_clear_error();
                        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) continue;
                        return;
                    }
                    off += w;
                }
            }
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.append(buf, n);
            mCond.notify_all();
        }
    }

    Mode mMode;
    const int mAlert;
    SSL_CTX* mCtx = nullptr;
    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mResumed{false};
    std::atomic<int> mHandshakes{0};
    std::mutex mMutex;
    std::condition_variable mCond;
    std::string mReceived;
    int mCloseNotifies = 0;  // guarded by mMutex
    std::vector<std::thread> mServing;  // touched by mThread only
    std::thread mThread;
};

}  // namespace tlstest
