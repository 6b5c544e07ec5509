#pragma once

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "common/SSLConf.h"

// The outcome of one OpenSSL read or write made under the connection's lock.
struct SSLCallResult {
    int n;         // the call's result
    int err;       // SSL_get_error for n <= 0, else SSL_ERROR_NONE
    int fd;        // the descriptor to wait on, -1 when none
    int sysErrno;  // errno right after the call
    unsigned long reason;  // OpenSSL's first queued error for SSL_ERROR_SSL, else 0
};

// OpenSSL's words for a queued error code, "no reason given" for 0.
inline std::string sslReasonText(unsigned long reason) {
    if (reason == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(reason, text, sizeof(text));
    return text;
}

// Makes call(ssl) under the connection's lock and reads what follows from it
// before the lock is released; any waiting is the caller's, outside the lock.
template <typename Call>
SSLCallResult sslCallLocked(SSL* ssl, Call call) {
    std::unique_lock<std::mutex> lock = SSLConf::lockConnection(ssl);
    ERR_clear_error();
    errno = 0;
    SSLCallResult r;
    r.n = call(ssl);
    r.sysErrno = errno;
    r.err = r.n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r.n);
    r.fd = SSL_get_fd(ssl);
    r.reason = r.err == SSL_ERROR_SSL ? ERR_peek_error() : 0;
    if (r.err != SSL_ERROR_NONE) ERR_clear_error();
    return r;
}
