/*
 * The outer process leaves each test at the macro, by return or by skip, so the bodies run only in
 * the child.
 */
#include "testsupport/NetNamespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Port 80 of the host may be taken; inside, the namespace is ours alone.
TEST(NetNamespaceTest, FixedPortIsOursInside) {
    ZYLOR_IN_NET_NAMESPACE();
    EXPECT_TRUE(netns::inside());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ports below 1024 need a privilege that root has in the new namespace, even when the user
    // outside is not root.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    close(fd);
}

TEST(NetNamespaceTest, SkipInsideIsASkipOutside) {
    ZYLOR_IN_NET_NAMESPACE();
    GTEST_SKIP() << "nothing to do here";
}

}  // namespace
