#include "libagent/DNSUtils.h"

#include "common/Dlog.h"

#include <cstring>

namespace {

const char* const dns_errors[] = {
    "",
    "DNS format error",
    "DNS server failure",
    "No such domain name",
    "Unsupported DNS query",
};

uint16_t get16(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

uint32_t get32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

char* put16(char* p, unsigned v) {
    p[0] = static_cast<char>((v >> 8) & 0xFF);
    p[1] = static_cast<char>(v & 0xFF);
    return p + 2;
}

char* put32(char* p, uint32_t v) {
    p = put16(p, v >> 16);
    return put16(p, v & 0xFFFF);
}

// True when n bytes starting at p lie inside [.., end).
bool fits(const char* p, const char* end, long n) { return p <= end && end - p >= n; }

std::string withoutLeadingDot(const std::string& name) {
    return !name.empty() && name[0] == '.' ? name.substr(1) : name;
}

}  // namespace

const char* DNSResponseCodeText(unsigned rcode) {
    return rcode < sizeof(dns_errors) / sizeof(dns_errors[0]) ? dns_errors[rcode] : nullptr;
}

char* DNSDotFormatToNameSpace(std::string name, char* dest, bool check) {
    if (!dest) return nullptr;
    size_t n = name.size();
    memcpy(dest, name.data(), n);
    dest[n] = 0;
    int count = 0;
    for (size_t i = n; i-- > 0;) {
        if (dest[i] == '.') {
            // A length byte holds at most 255; a longer label is refused even
            // unchecked rather than written with a wrapped length.
            if ((check && count > DNS_MAX_LABEL) || count > 255) return nullptr;
            dest[i] = static_cast<char>(count);
            count = 0;
        } else {
            ++count;
        }
    }
    return dest + n;
}

char* DNSBuildQuery(DNSPkt* pkt, unsigned short qtype, std::string name) {
    if (!pkt) return nullptr;
    size_t n = name.size();
    if (n + 5 > DNS_DATA_SIZE) return nullptr;
    char* zero = DNSDotFormatToNameSpace(name, pkt->data, true);
    if (!zero) return nullptr;
    char* head = reinterpret_cast<char*>(&pkt->header);
    put16(head + 0, 0);
    put16(head + 2, DNS_FLAGS_RD);
    put16(head + 4, 1);
    put16(head + 6, 0);
    put16(head + 8, 0);
    put16(head + 10, 0);
    char* p = put16(zero + 1, qtype);
    p = put16(p, DNS_CLASS_IN);
    pkt->length = static_cast<int>(p - head);
    return p;
}

char* DNSDecodeDotted(const char* pos, char* start, char* end, char* out, int size) {
    if (!start || !pos || !end || !out || size <= 0 || end <= start) return nullptr;
    const char* p = pos;
    if (p < start || p >= end) return nullptr;
    const long maxOffset = end - start;
    const char* result = nullptr;
    int len = 0;
    int steps = 0;
    out[0] = 0;
    for (;;) {
        if (p < start || p >= end) {
            DlogFunc(4, "DecodeDotted: name runs past the end of the packet");
            return nullptr;
        }
        unsigned b = static_cast<unsigned char>(*p);
        if (b == 0) {
            if (len > 0) --len;  // the dot after the last label
            out[len] = 0;
            return const_cast<char*>(result ? result : p + 1);
        }
        if (++steps > DNS_MAX_NAME_STEPS) {
            DlogFunc(4, "DecodeDotted: found DNS packet with too many DNs");
            return nullptr;
        }
        if ((b & 0xC0) == 0xC0) {
            if (!fits(p, end, 2)) {
                DlogFunc(4, "DecodeDotted: name runs past the end of the packet");
                return nullptr;
            }
            long offset = long(b & 0x3F) * 256 + static_cast<unsigned char>(p[1]);
            if (offset >= maxOffset) {
                DlogFunc(4,
                         "DecodeDotted: redirected offset is out of scope!!!! "
                         "(offset:%ld max_offset:%ld)",
                         offset, maxOffset);
                return nullptr;
            }
            if (!result) result = p + 2;
            p = start + offset;
            continue;
        }
        if (len + static_cast<int>(b) + 1 >= size) {
            DlogFunc(4, "DecodeDotted: decoded len too large!!!! (%d >= %d)",
                     len + static_cast<int>(b) + 1, size);
            return nullptr;
        }
        if (!fits(p + 1, end, b)) {
            DlogFunc(4, "DecodeDotted: label runs past the end of the packet");
            return nullptr;
        }
        memcpy(out + len, p + 1, b);
        len += b;
        out[len++] = '.';
        out[len] = 0;
        p += 1 + b;
    }
}

char* DNSIsResponseToQuery(DNSPkt* pkt, unsigned short qtype, std::string name,
                           std::string& err) {
    if (!pkt || pkt->length < DNS_HEADER_SIZE ||
        pkt->length > DNS_HEADER_SIZE + DNS_DATA_SIZE)
        return nullptr;
    const DNSHeader& h = pkt->header;
    if (!(h.flags & DNS_FLAGS_RESPONSE)) return nullptr;
    unsigned rcode = h.flags & DNS_FLAGS_RCODE_MASK;
    if (rcode != 0) {
        if (RS_ASSERT_TEXT(rcode < 5, "(pkt->header.flags & DNS_FLAGS_RCODE_MASK) < 5"))
            err = dns_errors[rcode];
        return nullptr;
    }
    if (h.qdcount == 0) return nullptr;

    char* start = reinterpret_cast<char*>(&pkt->header);
    char* end = start + pkt->length;
    const std::string wanted = withoutLeadingDot(name);
    char* p = pkt->data;
    bool matched = false;
    char buf[DNS_NAME_BUF];
    for (unsigned i = 0; i < h.qdcount; ++i) {
        p = DNSDecodeDotted(p, start, end, buf, sizeof(buf));
        if (!p || !fits(p, end, 4)) return nullptr;
        unsigned type = get16(p);
        unsigned cls = get16(p + 2) & DNS_CLASS_MASK;
        p += 4;
        if (wanted == buf && type == qtype && cls == DNS_CLASS_IN) matched = true;
    }
    return matched ? p : nullptr;
}

char* DNSParseResourceRecord(char* pos, char* start, char* end, DNSResourceRecord& rr) {
    char buf[DNS_NAME_BUF];
    char* p = DNSDecodeDotted(pos, start, end, buf, sizeof(buf));
    if (!p) return nullptr;
    rr.mName = buf;
    if (!fits(p, end, 10)) return nullptr;
    rr.mType = get16(p);
    unsigned cls = get16(p + 2) & DNS_CLASS_MASK;
    rr.mTTL = get32(p + 4);
    unsigned rdlength = get16(p + 8);
    p += 10;
    if (cls != DNS_CLASS_IN) return nullptr;

    switch (rr.mType) {
    case DNS_TYPE_A:
        if (!fits(p, end, 4)) return nullptr;
        memcpy(&rr.mAddr, p, 4);
        return p + 4;
    case DNS_TYPE_PTR:
        p = DNSDecodeDotted(p, start, end, buf, sizeof(buf));
        if (!p) return nullptr;
        rr.mPtrName = buf;
        return p;
    case DNS_TYPE_MX:
        if (!fits(p, end, 2)) return nullptr;
        rr.mMxPreference = get16(p);
        p = DNSDecodeDotted(p + 2, start, end, buf, sizeof(buf));
        if (!p) return nullptr;
        rr.mMxExchange = buf;
        return p;
    case DNS_TYPE_SRV:
        if (!fits(p, end, 6)) return nullptr;
        rr.mSrvPriority = get16(p);
        rr.mSrvWeight = get16(p + 2);
        rr.mSrvPort = get16(p + 4);
        p = DNSDecodeDotted(p + 6, start, end, buf, sizeof(buf));
        if (!p) return nullptr;
        rr.mSrvTarget = buf;
        return p;
    default:
        if (gDLevel & 0x100) DlogFunc(4, "Unsupported DNS Resource Record %d", rr.mType);
        return fits(p, end, rdlength) ? p + rdlength : nullptr;
    }
}

char* DNSBuildResourceRecord(char* dest, char* end, unsigned short type, std::string owner,
                             std::string data, unsigned short port, unsigned short priority,
                             unsigned short weight) {
    if (!dest || !end || end <= dest) return nullptr;
    // Label form of the owner: its length plus the zero byte.
    if (!fits(dest, end, long(owner.size()) + 1 + 10)) return nullptr;
    char* p = DNSDotFormatToNameSpace(owner, dest, true);
    if (!p) return nullptr;
    ++p;

    unsigned rdlength;
    switch (type) {
    case DNS_TYPE_A: rdlength = data.size(); break;
    case DNS_TYPE_TXT: rdlength = data.empty() ? 1 : data.size(); break;
    case DNS_TYPE_SRV: rdlength = data.size() + 7; break;
    default: rdlength = data.size() + 1; break;
    }
    // The conversion always writes the data and a zero byte.
    long written = (type == DNS_TYPE_SRV ? 6 : 0) + long(data.size()) + 1;
    long need = 10 + (long(rdlength) > written ? long(rdlength) : written);
    if (rdlength > 0xFFFF || !fits(p, end, need)) return nullptr;

    p = put16(p, type);
    p = put16(p, type == DNS_TYPE_A ? (DNS_CLASS_IN | DNS_CLASS_FLUSH) : DNS_CLASS_IN);
    p = put32(p, type == DNS_TYPE_A || type == DNS_TYPE_SRV ? 120 : 7200);
    p = put16(p, rdlength);
    char* rdata = p;
    if (type == DNS_TYPE_SRV) {
        p = put16(p, priority);
        p = put16(p, weight);
        p = put16(p, port);
    }
    if (!DNSDotFormatToNameSpace(data, p, false)) return nullptr;
    return rdata + rdlength;
}
