/*
 * Assembles a DNS message in one growing byte string: the building calls append their bytes and
 * return the builder, so they are chained in wire order, header first. Header counts and pointers
 * go in as given, without being checked against the rest, which lets a test make a broken message.
 * toPkt then hands over the result as a received packet.
 */
#pragma once

#include "libagent/DNSUtils.h"

#include <cstring>
#include <string>

// Builds raw DNS messages byte by byte for tests, well-formed or not.
class DNSReplyBuilder {
public:
    DNSReplyBuilder& header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns,
                            unsigned ar) {
        u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
        return *this;
    }
    // A name as labels, "a.b" -> 1a1b0.
    DNSReplyBuilder& name(const std::string& dotted) {
        // Label lengths are not checked. An empty string gives just the closing 0, the root name,
        // and a trailing dot adds nothing.
        size_t i = 0;
        while (i < dotted.size()) {
            size_t dot = dotted.find('.', i);
            if (dot == std::string::npos) dot = dotted.size();
            mBytes += static_cast<char>(dot - i);
            mBytes += dotted.substr(i, dot - i);
            i = dot + 1;
        }
        mBytes += '\0';
        return *this;
    }
    DNSReplyBuilder& pointer(unsigned offset) {
        // The two top bits mark a compression pointer and leave 14 bits of offset, so it must stay
        // below 0x4000. Offset 12, right after the header, gives C0 0C.
        mBytes += static_cast<char>(0xC0 | (offset >> 8));
        mBytes += static_cast<char>(offset & 0xFF);
        return *this;
    }
    DNSReplyBuilder& question(const std::string& dotted, unsigned type, unsigned cls = 1) {
        return name(dotted).u16(type).u16(cls);
    }
    // Type, class, TTL and RDLENGTH after an owner name.
    DNSReplyBuilder& rrHead(unsigned type, unsigned cls, unsigned rdlength) {
        return u16(type).u16(cls).u16(0).u16(60).u16(rdlength);
    }
    DNSReplyBuilder& srv(const std::string& owner, unsigned prio, unsigned weight, unsigned port,
                         const std::string& target) {
        // Six bytes for the three numbers, then the encoded target: "a.b" has 3 characters and
        // takes 5 bytes, so RDLENGTH is 11. The sum needs a non-empty target with no trailing dot.
        name(owner).rrHead(DNS_TYPE_SRV, 1, 6 + target.size() + 2);
        return u16(prio).u16(weight).u16(port).name(target);
    }
    DNSReplyBuilder& a(const std::string& owner, unsigned char a0, unsigned char a1,
                       unsigned char a2, unsigned char a3) {
        name(owner).rrHead(DNS_TYPE_A, 1, 4);
        mBytes += static_cast<char>(a0);
        mBytes += static_cast<char>(a1);
        mBytes += static_cast<char>(a2);
        mBytes += static_cast<char>(a3);
        return *this;
    }
    DNSReplyBuilder& u16(unsigned v) {
        mBytes += static_cast<char>((v >> 8) & 0xFF);
        mBytes += static_cast<char>(v & 0xFF);
        return *this;
    }
    DNSReplyBuilder& raw(const std::string& bytes) {
        mBytes += bytes;
        return *this;
    }
    DNSReplyBuilder& padTo(size_t n) {
        if (mBytes.size() < n) mBytes.append(n - mBytes.size(), '\0');
        return *this;
    }

    const std::string& bytes() const { return mBytes; }
    size_t size() const { return mBytes.size(); }

    // Copies the message into pkt as the receiver leaves it: header in host
    // byte order, length set.
    void toPkt(DNSPkt& pkt) const {
        memset(&pkt, 0, sizeof(pkt));
        // Copies past the header into the rest of pkt, so the message must fit there; at(10) also
        // needs at least 12 bytes.
        memcpy(&pkt.header, mBytes.data(), mBytes.size());
        DNSHeader& h = pkt.header;
        h.id = at(0);
        h.flags = at(2);
        h.qdcount = at(4);
        h.ancount = at(6);
        h.nscount = at(8);
        h.arcount = at(10);
        pkt.length = static_cast<int>(mBytes.size());
    }

private:
    uint16_t at(size_t i) const {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(mBytes.data()) + i;
        return static_cast<uint16_t>((b[0] << 8) | b[1]);
    }
    std::string mBytes;
};
