#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/InetHelpers.h"

// An IPv4 or IPv6 address, built from text or from a socket address. A
// value type: each object belongs to one thread at a time.
class IPAddress {
public:
    IPAddress();
    // An IPv4 address in network byte order.
    explicit IPAddress(rs_in_addr ipv4);
    // family 0 tries IPv4, then IPv6.
    IPAddress(const char* text, int family);
    // Copies an AF_INET or AF_INET6 address, port included; others leave it invalid.
    explicit IPAddress(const sockaddr* sa);

    bool construct(const char* text, int family);
    bool IPfromStr(const char* text, int family);

    bool isValid() const { return mIsValid; }
    bool str(char* buf, int len) const;
    // The text form, or "<N/A>" when it can't be made.
    std::string str() const;
    sockaddr_storage* SockAddr();

private:
    bool mIsValid;
    sockaddr_storage mAddress;
};

// The text form of a valid address, the empty text for an invalid one.
std::string toString(const IPAddress& address);
