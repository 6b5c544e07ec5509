/*
 * Checks the header of a tunnel message and picks the local server for a relay from its request
 * line. Neither function keeps state; unusable input shows in the result, as false from one and
 * the WebDAV port from the other.
 */
#include "nas/portal/TunnelProtocol.h"

#include <string.h>

#include <string>

#include "common/ByteReader.h"
#include "common/Exception.h"

namespace tunnel {

bool parseHeader(const unsigned char* data, size_t length, Header& out) {
    if (!data || length < static_cast<size_t>(zytp::kHeaderSize)) return false;
    try {
        ByteReader r(data, zytp::kHeaderSize);
        out.type = r.u16be();
        out.relay = r.u16be();
        out.length = r.u16be();
    } catch (const IOException&) {
        return false;
    }
    // The length check at the top keeps this subtraction from wrapping. On a mismatch out is
    // already filled, so callers must go by the result.
    return out.length == length - zytp::kHeaderSize;
}

namespace {
bool startsWith(const std::string& word, const char* prefix) {
    return word.compare(0, strlen(prefix), prefix) == 0;
}
}  // namespace

int choosePort(const char* segment, size_t length) {
    if (!segment) return kWebdavPort;
    std::string text(segment, length);
    if (text.find("\r\n") == std::string::npos) return kWebdavPort;
    // Only the second word counts: the request target.
    size_t pos = 0;
    int words = 0;
    // Only blanks separate words: "GET /admingui/x HTTP/1.1" gives "/admingui/x" as the second
    // word, hence port 80.
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (++words == 2) {
            std::string word = text.substr(start, end - start);
            return startsWith(word, kAdminPrefix) || startsWith(word, kActionsPrefix) ? kAdminPort
                                                                                      : kWebdavPort;
        }
        pos = end;
    }
    return kWebdavPort;
}

}  // namespace tunnel
