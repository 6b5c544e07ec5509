#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/InetHelpers.h"
#include "libagent/DNSConstants.h"

// The parts of the DNS message format (RFC 1035) that the name service
// needs: building a query, checking a reply against it, parsing resource
// records and decoding compressed names. Every reader goes through a
// bounds-checked ByteReader over the received message: bytes from outside
// can make a function fail (0, -1), never read past the message or trip an
// assertion.
//
// Free functions without shared state: safe to call from any thread.

// The six 16-bit fields; network byte order while a message is built and
// sent, host byte order once a reply has been received.
struct DNSHeader {
    uint16_t id;
    uint16_t flags;
    uint16_t qdcount;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
};

// One DNS message: header and data are contiguous on the wire.
struct DNSPkt {
    DNSHeader header;
    char data[DNS_DATA_SIZE];
    int length;  // bytes of the message, header included
};
static_assert(sizeof(DNSHeader) == DNS_HEADER_SIZE, "DNS header is 12 bytes");
static_assert(offsetof(DNSPkt, data) == DNS_HEADER_SIZE, "DNS data follows the header");

struct DNSResourceRecord {
    std::string mName;  // owner, without a leading dot
    uint16_t mType = 0;
    uint32_t mTTL = 0;
    rs_in_addr mAddr = 0;  // A
    int mSrvPriority = 0;
    int mSrvWeight = 0;
    int mSrvPort = 0;
    std::string mSrvTarget;
    std::string mPtrName;
    int mMxPreference = 0;
    std::string mMxExchange;
};

// One SRV answer.
struct DNSServiceInfo {
    std::string name;  // the service name as asked, dot format
    std::string host;  // the SRV target
    int port = 0;
    int priority = 0;
    int weight = 0;
    sockaddr_storage address = {};  // family 0: not resolved yet
};

// The text of a response code: "" for 0, the server's complaint for the
// others (codes without a name of their own give their number).
std::string DNSResponseCodeText(unsigned rcode);

// Builds a query for a dot-format name ("._zylor._tcp.example.com"). Returns
// the end of the message, 0 when pkt is null, the name is too long or a
// label exceeds 63 characters. The id is 0; the sender sets its own.
char* DNSBuildQuery(DNSPkt* pkt, unsigned short qtype, std::string name);

// The position of the first record after the question section when pkt
// (header in host order) answers a query of qtype for name, else 0. A server
// error puts its text into err.
char* DNSIsResponseToQuery(DNSPkt* pkt, unsigned short qtype, std::string name,
                           std::string& err);

// Parses the record at pos of the message [start, end) into rr. Returns the
// position after it, 0 on failure.
char* DNSParseResourceRecord(char* pos, char* start, char* end, DNSResourceRecord& rr);

// Decodes the possibly compressed name at pos of the message [start, end)
// into out (size bytes, dotted, no leading dot). Returns the position after
// the name where it stands, 0 on failure.
char* DNSDecodeDotted(const char* pos, char* start, char* end, char* out, int size);

// Writes a dot-format name as labels into dest followed by a zero byte.
// Returns the position of that zero byte (dest for an empty name), 0 when
// check is set and a label exceeds 63 characters. dest needs
// name.size() + 1 bytes.
char* DNSDotFormatToNameSpace(std::string name, char* dest, bool check);

// Writes one resource record into [dest, end). Returns the position after
// it, 0 when it does not fit or the owner name is refused.
char* DNSBuildResourceRecord(char* dest, char* end, unsigned short type, std::string owner,
                             std::string data, unsigned short port, unsigned short priority,
                             unsigned short weight);

// Collects from reply, whose records start at records (DNSIsResponseToQuery),
// at most max SRV answers for name (dot format), in the reply's order, with
// the addresses that A records of the reply give their targets; the others
// stay unresolved (family 0). Returns their number, or -1 when a record does
// not parse.
int DNSCollectSRVAnswers(DNSPkt* reply, char* records, const std::string& name,
                         DNSServiceInfo* out, int max);
