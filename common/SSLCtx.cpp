/*
 * Builds an SSL_CTX that speaks TLS 1.2 and up, loads its certificates and decides which peers it
 * accepts. The policy must be set before connections are made, because SSL_new copies the verify
 * mode and callback from the context. With the issuer-name policy, OpenSSL calls verify_callback
 * during the handshake: it passes on a success, lets isTrustedRoot decide on a self-signed root,
 * and hands other failures to refuse.
 */
#include "common/SSLCtx.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string.h>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLConf.h"

SSLCtx::SSLCtx(eSSLMethod method) : mCtx(nullptr) {
    // The lock slot must be registered before an SSL is made from this context, or that SSL would
    // carry no mutex.
    SSLConf::instance();
    const SSL_METHOD* m = method == TLSv1_SERVER ? TLS_server_method() : TLS_client_method();
    mCtx = SSL_CTX_new(m);
    if (!mCtx) throw MemoryAllocFailedEx(std::string("ssl context: ") + SSLConf::getError());
    SSL_CTX_set_min_proto_version(mCtx, TLS1_2_VERSION);
    // Lets a read carry on past records without application data, such as session tickets.
    SSL_CTX_set_mode(mCtx, SSL_MODE_AUTO_RETRY);
}

SSLCtx::~SSLCtx() { SSL_CTX_free(mCtx); }

void SSLCtx::enableClientCertVerifyPolicy(const char* allowedIssuer) {
    // Null keeps the name set earlier.
    if (allowedIssuer) mAllowedSSName = allowedIssuer;
    // The second flag counts only on a server; a client ignores it.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
}

void SSLCtx::enableClientCertVerifyPolicy(const unsigned char* der, int length) {
    const unsigned char* p = der;
    X509* cert = der && length > 0 ? d2i_X509(nullptr, &p, length) : nullptr;
    if (!cert) throw Exception("Unable to decode embedded CA");
    int stored = X509_STORE_add_cert(SSL_CTX_get_cert_store(mCtx), cert);
    // The store holds its own reference, so ours is dropped whether or not the add worked.
    X509_free(cert);
    if (!stored) throw Exception("Unable to store CA");
    // The null callback also replaces a verify_callback set earlier.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
}

void SSLCtx::loadTrustedCAs(const char* file) {
    if (!file || SSL_CTX_load_verify_locations(mCtx, file, nullptr) != 1) {
        DlogFunc(1, "Failed to load trusted cas file");
        // Nothing is thrown, so the queued errors are dropped; a later getError() on this thread
        // would otherwise report them for another failure.
        ERR_clear_error();
    }
}

void SSLCtx::loadServerPEMCertificate(const char* file) {
    if (SSL_CTX_use_certificate_file(mCtx, file, SSL_FILETYPE_PEM) != 1)
        throw Exception(std::string("Failed decoding certificate: ") + SSLConf::getError());
    if (SSL_CTX_use_PrivateKey_file(mCtx, file, SSL_FILETYPE_PEM) != 1)
        throw Exception(std::string("Failed loading private key: ") + SSLConf::getError());
    if (SSL_CTX_check_private_key(mCtx) != 1)
        throw Exception(std::string("Failed verifying private key: ") + SSLConf::getError());
}

namespace {
// One-line form of a name ("/C=../O=../CN=.."), cut to the buffer.
void oneLine(X509_NAME* name, char (&buf)[256]) {
    memset(buf, 0, sizeof(buf));
    if (name) X509_NAME_oneline(name, buf, sizeof(buf));
}

// A self-signed certificate is trusted only when it is one of the trusted
// CAs itself. Its issuer name proves nothing: anyone can put any name into a
// root of their own.
int isTrustedRoot(X509_STORE_CTX* store) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    X509_STORE* trusted = X509_STORE_CTX_get0_store(store);
    if (!cert || !trusted) return 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trusted);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Null for an entry that is no certificate, such as a CRL.
        X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (ca && X509_cmp(ca, cert) == 0) return 1;
    }
    return 0;
}

int refuse(X509_STORE_CTX* store) {
    char subject[256];
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    oneLine(cert ? X509_get_subject_name(cert) : nullptr, subject);
    DlogFunc(1, "Failed to verify certificate (name = %s)", subject);
    return 0;
}
}  // namespace

int verify_callback(int preverifyOk, X509_STORE_CTX* store) {
    if (preverifyOk) return preverifyOk;
    // Both ends of the validity period count: a certificate not valid yet is
    // as unusable as an expired one.
    if (X509_STORE_CTX_get_error(store) == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN &&
        isTrustedRoot(store))
        return 1;
    // The 0 it returns ends the verification, and the handshake fails.
    return refuse(store);
}
