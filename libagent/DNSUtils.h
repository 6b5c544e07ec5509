#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/InetHelpers.h"

// The parts of the DNS message format (RFC 1035) that the name service
// needs: building a query, checking a reply against it, parsing resource
// records and decoding compressed names. Every reader is given the end of
// the message and never reads past it.
//
// Free functions without shared state: safe to call from any thread.

enum {
    DNS_TYPE_A = 1,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_MX = 15,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
};

enum {
    DNS_CLASS_IN = 1,
    DNS_CLASS_MASK = 0x7FFF,  // the top bit is the mDNS cache-flush bit
    DNS_CLASS_FLUSH = 0x8000,
};

enum {
    DNS_FLAGS_RESPONSE = 0x8000,
    DNS_FLAGS_RD = 0x0100,
    DNS_FLAGS_RCODE_MASK = 0x000F,
};

enum {
    DNS_HEADER_SIZE = 12,
    DNS_DATA_SIZE = 9000,
    DNS_MAX_LABEL = 63,
    DNS_MAX_NAME_STEPS = 50,  // labels and pointers of one name
    DNS_NAME_BUF = 1024,
    DNS_PORT = 53,
};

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

// The text of a response code, "" for 0; codes above 4 have none (null).
const char* DNSResponseCodeText(unsigned rcode);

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
