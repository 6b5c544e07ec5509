#pragma once

#include <openssl/evp.h>

#include <memory>

#include "common/Streams.h"

// Digests everything written through it with MD5 while passing the bytes on
// to the next stream (not owned; may be null, then it only digests). The same
// object serves request after request: init, writes, close, getMD5.
// One thread at a time.
class MD5Stream : public OutputStream {
public:
    static const int kDigestSize = 16;

    // The argument is not kept: init() names the next stream.
    explicit MD5Stream(OutputStream* unused = nullptr);
    // Frees a digest still open but never touches the next stream, which may
    // be gone after a failed request.
    ~MD5Stream() override;
    MD5Stream(const MD5Stream&) = delete;
    MD5Stream& operator=(const MD5Stream&) = delete;

    // Starts a new digest over next.
    void init(OutputStream* next);
    void write(char* data, int n) override;
    // Finishes the digest, then closes the next stream. A closed filter's
    // close does nothing.
    void close() override;
    // The 16 digest bytes of the last closed run.
    const unsigned char* getMD5() const { return mDigest; }
    bool isActive() const { return mActive; }

private:
    struct CtxDeleter {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };

    unsigned char mDigest[kDigestSize] = {0};
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> mCtx;
    OutputStream* mNext = nullptr;  // not owned
    bool mActive = false;
    bool mStarted = false;  // the context holds MD5 from an earlier init
};
