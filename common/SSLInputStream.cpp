#include "common/SSLInputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCall.h"
#include "common/Socket.h"

namespace {
const uint32_t kZytpDataTrace = 0x8000;
}

SSLInputStream::SSLInputStream(SSL* connection) : mSSL(connection), mTimeout(kDefaultTimeout) {
    int fd = connection ? SSL_get_fd(connection) : -1;
    if (fd >= 0) SetSocketBlockingMode(fd, 0);
    // One socket read takes every record that has come, not a record header
    // and then its body.
    if (connection) SSL_set_read_ahead(connection, 1);
}

void SSLInputStream::close() { mSSL = nullptr; }

int SSLInputStream::read(char* buffer, int length) {
    if (length <= 0) return 0;
    // The last read had to wait: on a link of requests and replies the next
    // one mostly will too, so it waits first rather than try a read bound to
    // come back empty.
    bool waitFirst = mWaited;
    mWaited = false;
    for (;;) {
        SSL* ssl = mSSL;
        if (!ssl) {
            DlogFunc(1, "Failed reading ssl socket: the stream was closed on this side");
            throw IOException("Connection failure");
        }
        if (waitFirst) {
            waitFirst = false;
            int fd = SSL_get_fd(ssl);
            mWaited = true;  // bytes left in TLS: still a link that waits
            if (fd >= 0 && !mPending) {
                int ready = rs_wait_ready(fd, 0, mTimeout);
                if (ready == 0) {
                    DlogFunc(1, "SSL timeout - SSL_ERROR_WANT_READ");
                    throw TimeoutIOException("Connection failure");
                }
                // The next read waits first too. A failed wait: the read
                // below tells what became of the socket.
                mWaited = ready == 1;
            }
        }
        // Whether TLS kept bytes of the socket's is noted in the same call:
        // asked later, it would wait for the connection's lock behind a
        // writer.
        bool pending = false;
        bool closedHere = false;
        SSLCallResult r = sslCallLocked(ssl, [&](SSL* s) {
            // The socket was closed on this side (SSLSocket::closeSocket):
            // the connection has no descriptor left to read.
            if (SSL_get_fd(s) < 0) {
                closedHere = true;
                return 0;
            }
            int n = SSL_read(s, buffer, length);
            pending = n > 0 && SSL_has_pending(s) == 1;
            return n;
        });
        mPending = pending;
        if (closedHere) throw IOException("Connection closed");
        if (r.n > 0) {
            if (gDLevel & kZytpDataTrace) DlogFunc(4, "ZYTP DATA RECEIVED - length=%d", r.n);
            return r.n;
        }
        switch (r.err) {
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                int ready = r.fd < 0 ? -1 : rs_wait_ready(r.fd, r.err == SSL_ERROR_WANT_WRITE, mTimeout);
                if (ready == 1) {
                    mWaited = r.err == SSL_ERROR_WANT_READ;
                    continue;
                }
                if (ready == 0) {
                    DlogFunc(1, "SSL timeout - SSL_ERROR_WANT_READ");
                    throw TimeoutIOException("Connection failure");
                }
                DlogFunc(1, "Failed reading ssl socket. error = %d", r.err);
                throw IOException("Connection failure");
            }
            case SSL_ERROR_SYSCALL:
                DlogFunc(1, "Failed reading ssl socket. SSL_ERROR_SYSCALL . error = %d", r.sysErrno);
                throw IOException("Connection failure");
            default:
                DlogFunc(1, "Failed reading ssl socket. error = %d (%s)", r.err, sslReasonText(r.reason).c_str());
                throw IOException("Connection failure");
        }
    }
}
