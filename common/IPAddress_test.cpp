/*
 * Pins down what callers may rely on when an IPAddress is built from text, from a network-order
 * integer or from a socket address, and what its text forms then give. toString() and str() agree
 * on valid addresses and part on an invalid one, where the first is empty and the second reads
 * "<N/A>". The socket-address test reads the port back through SockAddr(), since the expected
 * texts carry no port.
 */
#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace {

TEST(IPAddressTest, TextFormsByFamily) {
    const struct {
        const char* text;
        int family;
        bool valid;
        // Compared only when valid is true, so the family named in the failing rows is not
        // checked.
        int wantFamily;
        const char* str;
    } cases[] = {
        {"192.168.1.20", 0, true, AF_INET, "192.168.1.20"},
        {"::1", 0, true, AF_INET6, "::1"},
        {"fe80:0:0::1:2", 0, true, AF_INET6, "fe80::1:2"},
        {"192.168.1.20", AF_INET, true, AF_INET, "192.168.1.20"},
        {"192.168.1.20", AF_INET6, false, AF_INET6, ""},
        {"::1", AF_INET, false, AF_INET, ""},
        {"300.1.1.1", 0, false, AF_INET6, ""},
        {"host.example", 0, false, AF_INET6, ""},
        {"", 0, false, AF_INET6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IPAddress a(c.text, c.family);
        EXPECT_EQ(a.isValid(), c.valid);
        EXPECT_EQ(toString(a), c.str);
        if (c.valid) {
            EXPECT_EQ(a.SockAddr()->ss_family, c.wantFamily);
            EXPECT_EQ(a.str(), c.str);
        }
    }
}

TEST(IPAddressTest, FromNetworkOrderIPv4) {
    // 0x0a000102 splits into the bytes 10, 0, 1, 2, and htonl lays them out in that order in
    // memory whatever the host's endianness.
    IPAddress a(htonl(0x0a000102));
    ASSERT_TRUE(a.isValid());
    EXPECT_EQ(a.str(), "10.0.1.2");
}

TEST(IPAddressTest, FromSocketAddressKeepsThePort) {
    sockaddr_in in4;
    memset(&in4, 0, sizeof(in4));
    in4.sin_family = AF_INET;
    in4.sin_port = htons(995);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    IPAddress a(reinterpret_cast<sockaddr*>(&in4));
    ASSERT_TRUE(a.isValid());
    EXPECT_EQ(a.str(), "127.0.0.1");
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(a.SockAddr())->sin_port, htons(995));

    sockaddr_in6 in6;
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(443);
    IPAddress b(reinterpret_cast<sockaddr*>(&in6));
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.str(), "::1");
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(b.SockAddr())->sin6_port, htons(443));

    sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    IPAddress c(reinterpret_cast<sockaddr*>(&un));
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(toString(c), "");
}

TEST(IPAddressTest, InvalidAddressTextIsNotAvailable) {
    IPAddress none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(toString(none), "");
    EXPECT_EQ(none.str(), "<N/A>");
    char buf[64];
    EXPECT_FALSE(none.str(buf, sizeof(buf)));
}

TEST(IPAddressTest, ShortBufferFails) {
    // The text needs 15 characters and a terminator, 16 bytes, so a buffer of 8 is too short; a
    // length of 0 has to fail as well.
    IPAddress a("192.168.100.200", AF_INET);
    char buf[8];
    EXPECT_FALSE(a.str(buf, sizeof(buf)));
    EXPECT_FALSE(a.str(buf, 0));
}

}  // namespace
