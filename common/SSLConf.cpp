/*
 * Sets up OpenSSL once per process and gives each SSL a mutex of its own, kept in an ex-data slot.
 * OpenSSL runs newLock when an SSL is created and freeLock when it is freed, so the mutex lives as
 * long as its connection. lockConnection finds it from the SSL alone, through the slot number the
 * constructor stores.
 */
#include "common/SSLConf.h"

#include <openssl/err.h>

#include <new>

#include "common/Exception.h"

namespace {
int sLockIdx = -1;

void newLock(void*, void*, CRYPTO_EX_DATA* ad, int idx, long, void*) {
    CRYPTO_set_ex_data(ad, idx, new std::mutex);
}

void freeLock(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::mutex*>(ptr);
}
}  // namespace

SSLConf* SSLConf::instance() {
    // Never deleted: connections may be freed during static destruction.
    static SSLConf* sInstance = [] {
        try {
            return new SSLConf();
        } catch (const std::bad_alloc&) {
            throw MemoryAllocFailedEx("Failed to create SSLConf instance");
        }
    }();
    return sInstance;
}

SSLConf::SSLConf() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) == 0)
        throw Exception("SSL_library_init failure");
    // No callbacks here: SSLSocket puts a borrowed context pointer in this slot, so nothing is
    // freed with the SSL.
    mSSLCtxIdx = SSL_get_ex_new_index(0, const_cast<char*>("SSLCtx index"), nullptr, nullptr,
                                      nullptr);
    mLockIdx = SSL_get_ex_new_index(0, const_cast<char*>("connection lock"), newLock, nullptr,
                                    freeLock);
    sLockIdx = mLockIdx;
}

const char* SSLConf::getError() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "Unknown error";
    // One buffer per thread; the text lasts until that thread's next call overwrites it.
    thread_local char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

std::unique_lock<std::mutex> SSLConf::lockConnection(SSL* ssl) {
    std::mutex* m =
        ssl && sLockIdx >= 0 ? static_cast<std::mutex*>(SSL_get_ex_data(ssl, sLockIdx)) : nullptr;
    return m ? std::unique_lock<std::mutex>(*m) : std::unique_lock<std::mutex>();
}
