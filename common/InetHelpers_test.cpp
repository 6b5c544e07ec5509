/*
 * Checks the IPv4 helpers against the system's own conversions and resolver. Text goes through
 * inet_pton to get a network-order value, which the formatter must turn back into the same text.
 * The host lookup has no fixed answer, so its test first asks getaddrinfo and then accepts
 * whichever outcome fits this machine.
 */
#include "common/InetHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

rs_in_addr addr(const char* text) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

TEST(InetHelpersTest, NtoaRotatesFiveBuffers) {
    const char* texts[] = {"192.168.1.2", "10.0.0.1", "255.255.255.255", "0.0.0.0", "1.2.3.4"};
    char* results[5];
    for (int i = 0; i < 5; ++i) results[i] = rs_inet_ntoa(addr(texts[i]));
    // Every result is intact over the next four calls.
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(results[i], texts[i]);
    std::set<char*> distinct(results, results + 5);
    EXPECT_EQ(distinct.size(), 5u);

    // The sixth call comes round to the first buffer and overwrites the text results[0] still
    // points to.
    char* sixth = rs_inet_ntoa(addr("127.0.0.1"));
    EXPECT_EQ(sixth, results[0]);
    EXPECT_STREQ(results[0], "127.0.0.1");
}

TEST(InetHelpersTest, Netmasks) {
    for (int bits = 1; bits <= 32; ++bits) {
        // Shifting a 32-bit value by 32 is undefined, so /32 is written out. For 24 bits,
        // 0xFFFFFFFF >> 24 is 0xFF and its complement is 0xFFFFFF00.
        uint32_t host = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        EXPECT_TRUE(rs_is_valid_netmask(htonl(host))) << bits;
    }
    EXPECT_TRUE(rs_is_valid_netmask(addr("255.255.255.0")));
    EXPECT_FALSE(rs_is_valid_netmask(addr("255.0.255.0")));
    EXPECT_FALSE(rs_is_valid_netmask(addr("0.0.0.0")));
    EXPECT_FALSE(rs_is_valid_netmask(addr("0.255.255.255")));
    EXPECT_FALSE(rs_is_valid_netmask(addr("255.255.255.1")));
}

// The host's address, as the system resolver gives it, or 0 with the log
// line when the host's name does not resolve here.
TEST(InetHelpersTest, LocalHostAddress) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    // A set, because getaddrinfo without a socket type can list one address several times.
    // Membership is tested below, as the two lookups need not put the same address first.
    std::set<rs_in_addr> expected;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
        for (addrinfo* p = list; p; p = p->ai_next)
            expected.insert(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(list);
    }

    testing::internal::CaptureStdout();
    rs_in_addr got = get_local_host_addr();
    std::string out = testing::internal::GetCapturedStdout();
    if (expected.empty()) {
        EXPECT_EQ(got, 0u);
        EXPECT_NE(out.find("Failed to find host IP"), std::string::npos);
    } else {
        EXPECT_EQ(expected.count(got), 1u) << rs_inet_ntoa(got);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
