#pragma once

#include <openssl/ssl.h>

#include <string>

// The kind of context: clients speak TLS 1.2 and up whatever they ask for
// (older versions can't be negotiated with today's library); the server
// method serves tests.
enum eSSLMethod {
    SSLv3_CLIENT = 0,
    TLSv1_CLIENT = 1,
    TLSv1_SERVER = 2,
};

// One OpenSSL context: method, auto-retry, peer-verification policy, the
// portal's issuer name, trusted CA file. Shared by the
// connections of the portal link and must outlive them. Configured on the
// main thread; connections made on it may then be used from any thread.
class SSLCtx {
public:
    explicit SSLCtx(eSSLMethod method);
    ~SSLCtx();
    SSLCtx(const SSLCtx&) = delete;
    SSLCtx& operator=(const SSLCtx&) = delete;

    SSL_CTX* getSSLCtx() { return mCtx; }
    std::string& getAllowedSSName() { return mAllowedSSName; }

    // Verify the peer (which must present a certificate) with verify_callback.
    // allowedIssuer, when given, is kept as the portal's issuer name; it
    // grants no trust: only the trusted CAs do.
    void enableClientCertVerifyPolicy(const char* allowedIssuer);
    // Trust one DER-encoded CA and verify the peer with OpenSSL's own rules.
    void enableClientCertVerifyPolicy(const unsigned char* der, int length);
    // A file that can't be loaded is logged; every chain needing it then fails.
    void loadTrustedCAs(const char* file);
    // Certificate and private key from one PEM file (server contexts).
    void loadServerPEMCertificate(const char* file);

private:
    SSL_CTX* mCtx;  // owned
    std::string mAllowedSSName;
};

// The verification hook: stands by OpenSSL's verdict. A self-signed root is
// trusted only when it is one of the trusted CAs, whatever its issuer name;
// every other failure, a certificate not valid yet among them, is logged
// and refused.
int verify_callback(int preverifyOk, X509_STORE_CTX* store);
