/*
 * Formats, checks and looks up IPv4 addresses held as 32-bit values in network order. Formatting
 * reads the value's bytes as they lie in memory, while the netmask test converts to host order
 * first because it does arithmetic. The functions share no state with one another.
 */
#include "common/InetHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Dlog.h"

char* rs_inet_ntoa(rs_in_addr address) {
    static char buffers[5][16];
    static std::atomic<unsigned> next{0};
    char* out = buffers[next.fetch_add(1) % 5];
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    snprintf(out, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return out;
}

bool rs_is_valid_netmask(rs_in_addr mask) {
    uint32_t host = ntohl(mask);
    uint32_t inverse = ~host;
    // Contiguous when the host part is a run of low ones.
    return host != 0 && (inverse & (inverse + 1)) == 0;
}

rs_in_addr get_local_host_addr() {
    char name[256];
    if (gethostname(name, sizeof(name)) == 0) {
        name[sizeof(name) - 1] = '\0';
        // The re-entrant lookup, since any thread may ask.
        std::vector<char> work(1024);
        hostent entry;
        hostent* result = nullptr;
        int err = 0;
        int rc;
        while ((rc = gethostbyname_r(name, &entry, work.data(), work.size(), &result, &err)) ==
                   ERANGE &&
               work.size() < 65536) {
            work.resize(work.size() * 2);
        }
        if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_length == 4 &&
            result->h_addr_list[0]) {
            // The entry's pointers lead into work, so the address is copied out before that buffer
            // goes.
            rs_in_addr address;
            memcpy(&address, result->h_addr_list[0], sizeof(address));
            return address;
        }
    }
    DlogFunc(1, "Failed to find host IP");
    return 0;
}
