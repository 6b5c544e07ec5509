#include "cloud/MD5Stream.h"

#include "common/Exception.h"

MD5Stream::MD5Stream(OutputStream*) {}

MD5Stream::~MD5Stream() = default;

void MD5Stream::init(OutputStream* next) {
    if (!mCtx) mCtx.reset(EVP_MD_CTX_new());
    // A context that ran MD5 before restarts it without looking the
    // algorithm up again, a third of the cost of a small payload's digest.
    bool ok = mCtx && (mStarted ? EVP_DigestInit_ex2(mCtx.get(), nullptr, nullptr)
                                : EVP_DigestInit_ex(mCtx.get(), EVP_md5(), nullptr)) == 1;
    if (!ok) throw Exception("MD5Stream: can't start a digest");
    mStarted = true;
    mNext = next;
    mActive = true;
}

void MD5Stream::write(char* data, int n) {
    if (!mActive) throw IOException("MD5Stream: write without init");
    if (n <= 0) return;
    if (EVP_DigestUpdate(mCtx.get(), data, static_cast<size_t>(n)) != 1)
        throw Exception("MD5Stream: digest failed");
    if (mNext) mNext->write(data, n);
}

void MD5Stream::close() {
    if (!mActive) return;
    mActive = false;
    unsigned int length = 0;
    // The context is kept: init() restarts it for the next request.
    int ok = EVP_DigestFinal_ex(mCtx.get(), mDigest, &length);
    if (ok != 1) throw Exception("MD5Stream: digest failed");
    if (mNext) mNext->close();
}
