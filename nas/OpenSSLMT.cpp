#include "nas/OpenSSLMT.h"

#include <openssl/crypto.h>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLConf.h"

void OPENSSLMT_init() {
    try {
        SSLConf::instance();
    } catch (const Exception& e) {
        // Reported again, with its own text, by the first context made.
        DlogFunc(1, "OPENSSLMT_init: %s", e.what());
    }
}

void OPENSSLMT_term() {
    // The library frees its global state at exit; only the main thread's
    // own state is released here.
    OPENSSL_thread_stop();
}
