/*
 * Holds an IPv4 or IPv6 address in a sockaddr_storage, filled from text or a socket address and
 * turned back into text. mIsValid records whether the last fill worked.
 */
#include "common/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "common/Dlog.h"

IPAddress::IPAddress() : mIsValid(false) { memset(&mAddress, 0, sizeof(mAddress)); }

// Goes through text; IPfromStr clears mAddress before parsing.
IPAddress::IPAddress(rs_in_addr ipv4) : mIsValid(false) { construct(rs_inet_ntoa(ipv4), AF_INET); }

IPAddress::IPAddress(const char* text, int family) : mIsValid(false) {
    memset(&mAddress, 0, sizeof(mAddress));
    construct(text, family);
}

// Copies the whole structure, port included. A null pointer or another family leaves the object
// invalid.
IPAddress::IPAddress(const sockaddr* sa) : mIsValid(false) {
    memset(&mAddress, 0, sizeof(mAddress));
    if (!sa) return;
    if (sa->sa_family == AF_INET) {
        memcpy(&mAddress, sa, sizeof(sockaddr_in));
        mIsValid = true;
    } else if (sa->sa_family == AF_INET6) {
        memcpy(&mAddress, sa, sizeof(sockaddr_in6));
        mIsValid = true;
    }
}

bool IPAddress::construct(const char* text, int family) {
    // Family 0 means try IPv4, then IPv6: "::1" fails the first and passes the second, which
    // resets the family.
    if (family == 0) return IPfromStr(text, AF_INET) || IPfromStr(text, AF_INET6);
    return IPfromStr(text, family);
}

bool IPAddress::IPfromStr(const char* text, int family) {
    memset(&mAddress, 0, sizeof(mAddress));
    mAddress.ss_family = family;
    mIsValid = false;
    if (!text) return false;
    if (family == AF_INET)
        mIsValid = inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&mAddress)->sin_addr) == 1;
    else if (family == AF_INET6)
        mIsValid =
            inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&mAddress)->sin6_addr) == 1;
    return mIsValid;
}

// Returns false if buf is too small, as inet_ntop then gives null.
bool IPAddress::str(char* buf, int len) const {
    RS_ASSERT_TEXT(mIsValid, "mIsValid");
    if (!buf || len <= 0) return false;
    const void* src = nullptr;
    if (mAddress.ss_family == AF_INET)
        src = &reinterpret_cast<const sockaddr_in*>(&mAddress)->sin_addr;
    else if (mAddress.ss_family == AF_INET6)
        src = &reinterpret_cast<const sockaddr_in6*>(&mAddress)->sin6_addr;
    else
        return false;
    return inet_ntop(mAddress.ss_family, src, buf, len) != nullptr;
}

std::string IPAddress::str() const {
    // Longer than the longest IPv6 text.
    char buf[64];
    if (!str(buf, sizeof(buf))) {
        DlogFunc(1, "IPAddress::str failed");
        return "<N/A>";
    }
    return buf;
}

// The pointer is into this object and must not outlive it.
sockaddr_storage* IPAddress::SockAddr() {
    RS_ASSERT_TEXT(mIsValid, "mIsValid");
    return &mAddress;
}

// Tests validity first because str asserts it.
std::string toString(const IPAddress& address) { return address.isValid() ? address.str() : ""; }
