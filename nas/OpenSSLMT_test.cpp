#include "nas/OpenSSLMT.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "common/SSLConf.h"
#include "common/SSLCtx.h"

namespace {

TEST(OpenSSLMTTest, ConnectionsMadeAfterInitCarryTheirLock) {
    OPENSSLMT_init();
    OPENSSLMT_init();  // a second call changes nothing
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(raw, nullptr);
    SSL* ssl = SSL_new(raw);  // made without SSLCtx: the set-up alone gives it a lock
    ASSERT_NE(ssl, nullptr);
    {
        std::unique_lock<std::mutex> lock = SSLConf::lockConnection(ssl);
        EXPECT_TRUE(lock.owns_lock());
    }
    SSL_free(ssl);
    SSL_CTX_free(raw);
    OPENSSLMT_term();
    SSLCtx after(TLSv1_CLIENT);  // the library stays usable after term
    EXPECT_NE(after.getSSLCtx(), nullptr);
}

}  // namespace
