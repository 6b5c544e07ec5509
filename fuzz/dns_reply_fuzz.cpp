// A name server's reply, as the resolver thread receives it. The codec must
// refuse what is malformed without reading past the message or tripping an
// assertion, and a question name it decodes must come back unchanged
// through the query writer and the reply check.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/Dlog.h"
#include "libagent/DNSUtils.h"

namespace {

const char* const kService = "._zylor._tcp.example.test";

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// What the receiver leaves: the bytes as they came, header fields in host
// order, the length; a datagram longer than the record is cut as recvfrom
// would cut it.
void receive(const uint8_t* data, size_t size, DNSPkt& pkt) {
    memset(&pkt, 0, sizeof(pkt));
    if (size > DNS_HEADER_SIZE + DNS_DATA_SIZE) size = DNS_HEADER_SIZE + DNS_DATA_SIZE;
    memcpy(&pkt, data, size);
    pkt.length = static_cast<int>(size);
    if (size < DNS_HEADER_SIZE) return;
    pkt.header.id = be16(data);
    pkt.header.flags = be16(data + 2);
    pkt.header.qdcount = be16(data + 4);
    pkt.header.ancount = be16(data + 6);
    pkt.header.nscount = be16(data + 8);
    pkt.header.arcount = be16(data + 10);
}

// A decoded name the label writer can give back as it is: labels neither
// empty nor longer than 63 characters.
bool writable(const std::string& name) {
    if (name.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        size_t len = (dot == std::string::npos ? name.size() : dot) - start;
        if (len == 0 || len > DNS_MAX_LABEL) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// The first question's name, written as a query of its type, then read back
// as the reply to that query.
void checkRoundTrip(DNSPkt& reply) {
    if (reply.length <= DNS_HEADER_SIZE || reply.header.qdcount == 0) return;
    char* start = reinterpret_cast<char*>(&reply);
    char* end = start + reply.length;
    char name[DNS_NAME_BUF];
    char* after = DNSDecodeDotted(start + DNS_HEADER_SIZE, start, end, name, sizeof(name));
    if (!after || end - after < 2 || !writable(name)) return;
    const unsigned short qtype = be16(reinterpret_cast<const uint8_t*>(after));

    std::unique_ptr<DNSPkt> query(new DNSPkt());
    char* qend = DNSBuildQuery(query.get(), qtype, std::string(".") + name);
    if (!qend) abort();  // a decodable name always fits a query
    DNSHeader& h = query->header;
    h.id = ntohs(h.id);
    h.flags = ntohs(h.flags) | DNS_FLAGS_RESPONSE;
    h.qdcount = ntohs(h.qdcount);
    h.ancount = ntohs(h.ancount);
    h.nscount = ntohs(h.nscount);
    h.arcount = ntohs(h.arcount);
    std::string err;
    if (DNSIsResponseToQuery(query.get(), qtype, std::string(".") + name, err) != qend) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (setDebugLevel(0), true);
    (void)quiet;
    std::unique_ptr<DNSPkt> pkt(new DNSPkt());
    receive(data, size, *pkt);

    std::string err;
    char* records = DNSIsResponseToQuery(pkt.get(), DNS_TYPE_SRV, kService, err);
    if (records) {
        DNSServiceInfo infos[10];
        int n = DNSCollectSRVAnswers(pkt.get(), records, kService, infos, 10);
        if (n > 10) abort();
    }

    // Every record from the header on, whatever the question section says.
    if (pkt->length > DNS_HEADER_SIZE) {
        char* start = reinterpret_cast<char*>(pkt.get());
        char* end = start + pkt->length;
        char* p = start + DNS_HEADER_SIZE;
        for (int i = 0; p && p < end && i < 1000; ++i) {
            DNSResourceRecord rr;
            char* next = DNSParseResourceRecord(p, start, end, rr);
            if (next && (next <= p || next > end)) abort();
            p = next;
        }
    }

    checkRoundTrip(*pkt);
    return 0;
}
