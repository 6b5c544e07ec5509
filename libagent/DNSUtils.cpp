/*
 * Builds and parses DNS messages as raw bytes. The builders assemble in a ByteWriter and copy to
 * the destination only once every name is encoded, so a failed build leaves it as it was. The
 * parsers turn a ByteReader's IOException into a null return, and otherwise give back the position
 * after what they read, where the next call goes on. An SRV look-up thus runs from DNSBuildQuery
 * to DNSIsResponseToQuery on the reply, and from the position that returns to
 * DNSCollectSRVAnswers.
 */
#include "libagent/DNSUtils.h"

#include <netinet/in.h>

#include <cstring>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

// Indexed by response code, so the order matters: DNS_RCODE_REFUSED, 5, is the last entry.
const char* const dns_errors[] = {
    "",
    "DNS format error",
    "DNS server failure",
    "No such domain name",
    "Unsupported DNS query",
    "DNS query refused",
};

// Names to be encoded carry a leading dot (see putDotFormat) while decoded ones have none, so it
// is dropped before the two are compared.
std::string withoutLeadingDot(const std::string& name) {
    return !name.empty() && name[0] == '.' ? name.substr(1) : name;
}

// The whole message as bytes: the header and the data that follows it.
char* messageStart(DNSPkt* pkt) { return reinterpret_cast<char*>(pkt); }

// The length counts header and data together, so it may run from 12 to 9012. It sets the bounds
// for reading the packet and is therefore checked before a reader is built on it.
bool validLength(const DNSPkt* pkt) {
    return pkt && pkt->length >= DNS_HEADER_SIZE && pkt->length <= DNS_HEADER_SIZE + DNS_DATA_SIZE;
}

// A reader over the message [start, end), standing at pos; false when pos
// does not lie inside it.
bool readerAt(const char* pos, const char* start, const char* end, ByteReader& out) {
    if (!pos || !start || !end || end <= start || pos < start || pos >= end) return false;
    out = ByteReader(start, static_cast<size_t>(end - start));
    out.seek(static_cast<size_t>(pos - start));
    return true;
}

// Decodes the name where r stands into out (size bytes). Afterwards r stands
// after the name as it is written: after its first compression pointer when
// it has one. False (logged) when the name is malformed.
bool decodeName(ByteReader& r, char* out, int size) {
    ByteReader walk = r;  // follows the pointers
    bool jumped = false;
    int len = 0;
    int steps = 0;
    // When the result is false, out may still hold the labels read so far; callers use it only
    // after true.
    out[0] = 0;
    try {
        for (;;) {
            const unsigned b = walk.u8();
            if (b == 0) {
                if (len > 0) --len;  // the dot after the last label
                out[len] = 0;
                if (!jumped) r = walk;
                return true;
            }
            // Pointers count as steps too, so a chain of pointers that leads back to itself ends
            // at the 51st step instead of running for ever.
            if (++steps > DNS_MAX_NAME_STEPS) {
                DlogFunc(4, "DecodeDotted: found DNS packet with too many DNs");
                return false;
            }
            if ((b & DNS_POINTER_MARK) == DNS_POINTER_MARK) {
                // The low six bits and the next byte form an offset from the start of the message:
                // C0 0C gives 12, the first byte after the header.
                const size_t offset = size_t(b & ~DNS_POINTER_MARK) * 256 + walk.u8();
                if (offset >= walk.size()) {
                    DlogFunc(4,
                             "DecodeDotted: redirected offset is out of scope!!!! "
                             "(offset:%zu max_offset:%zu)",
                             offset, walk.size());
                    return false;
                }
                // Only the first pointer settles where r goes on. With 3 www C0 10 written at
                // offset 40, r ends at 46 while walk continues at 16.
                if (!jumped) {
                    r = walk;
                    jumped = true;
                }
                walk.seek(offset);
                continue;
            }
            // Counts the label and its dot and keeps a byte for the closing zero. With size 8 and
            // len 4, a label of 3 gives 8 and is refused, because the zero would land at out[8].
            if (len + static_cast<int>(b) + 1 >= size) {
                DlogFunc(4, "DecodeDotted: decoded len too large!!!! (%d >= %d)",
                         len + static_cast<int>(b) + 1, size);
                return false;
            }
            // Lengths 64 to 191 are not labels, and a label holding a dot or a
            // NUL can't be told apart from other names once written dotted.
            if (b > DNS_MAX_LABEL) {
                DlogFunc(4, "DecodeDotted: label length %u is not valid", b);
                return false;
            }
            walk.bytes(out + len, b);
            if (memchr(out + len, '.', b) || memchr(out + len, 0, b)) {
                DlogFunc(4, "DecodeDotted: label holds a dot or a NUL");
                out[0] = 0;
                return false;
            }
            len += b;
            out[len++] = '.';
            out[len] = 0;
        }
    } catch (const IOException&) {
        DlogFunc(4, "DecodeDotted: name runs past the end of the packet");
        out[0] = 0;
        return false;
    }
}

// A dot-format name as labels and a zero byte: each dot becomes the length of
// the label after it, and text before the first dot stays as it is. False
// when check is set and a label exceeds 63 characters, or when one exceeds
// what a length byte holds.
bool putDotFormat(ByteWriter& w, const std::string& name, bool check) {
    // A leading dot is what gives the first label its length byte: .example.com becomes 7 example
    // 3 com 0, while example.com starts with the bare letters and has a length only before com.
    size_t dot = name.find('.');
    w.bytes(name.data(), dot == std::string::npos ? name.size() : dot);
    while (dot != std::string::npos) {
        size_t next = name.find('.', dot + 1);
        size_t len = (next == std::string::npos ? name.size() : next) - dot - 1;
        // The second limit holds even without check, because the cast to one byte would cut off a
        // larger length.
        if ((check && len > DNS_MAX_LABEL) || len > DNS_MAX_LENGTH_BYTE) return false;
        w.u8(static_cast<uint8_t>(len));
        w.bytes(name.data() + dot + 1, len);
        dot = next;
    }
    w.u8(0);
    return true;
}

}  // namespace

std::string DNSResponseCodeText(unsigned rcode) {
    if (rcode < sizeof(dns_errors) / sizeof(dns_errors[0])) return dns_errors[rcode];
    return "DNS error with response code " + std::to_string(rcode);
}

// Writes one byte more than name has characters: each dot turns into a length byte and the closing
// zero is added. No size is passed, so the caller must provide that room. The result points at the
// closing zero, not past it.
char* DNSDotFormatToNameSpace(std::string name, char* dest, bool check) {
    if (!dest) return nullptr;
    ByteWriter w;
    if (!putDotFormat(w, name, check)) return nullptr;
    memcpy(dest, w.data().data(), w.size());
    return dest + w.size() - 1;
}

char* DNSBuildQuery(DNSPkt* pkt, unsigned short qtype, std::string name) {
    // The encoded name is as long as its text; the 5 bytes are the closing zero, the type and the
    // class.
    if (!pkt || name.size() + 5 > DNS_DATA_SIZE) return nullptr;
    ByteWriter w;
    w.reserve(DNS_HEADER_SIZE + name.size() + 5);
    w.u16be(0);  // id
    w.u16be(DNS_FLAGS_RD);
    w.u16be(1);  // one question
    w.u16be(0);
    w.u16be(0);
    w.u16be(0);
    if (!putDotFormat(w, name, true)) return nullptr;
    w.u16be(qtype);
    w.u16be(DNS_CLASS_IN);
    char* start = messageStart(pkt);
    memcpy(start, w.data().data(), w.size());
    pkt->length = static_cast<int>(w.size());
    return start + w.size();
}

char* DNSDecodeDotted(const char* pos, char* start, char* end, char* out, int size) {
    if (!out || size <= 0) return nullptr;
    // An empty placeholder that readerAt replaces.
    ByteReader r(nullptr, 0);
    if (!readerAt(pos, start, end, r)) return nullptr;
    if (!decodeName(r, out, size)) return nullptr;
    return start + r.position();
}

char* DNSIsResponseToQuery(DNSPkt* pkt, unsigned short qtype, std::string name,
                           std::string& err) {
    if (!validLength(pkt)) return nullptr;
    const DNSHeader& h = pkt->header;
    if (!(h.flags & DNS_FLAGS_RESPONSE)) return nullptr;
    const unsigned rcode = h.flags & DNS_FLAGS_RCODE_MASK;
    // err is set only when the reply carries an error code. The other null returns leave it alone,
    // so a caller that clears it first can tell a failed query from a packet that is not its
    // answer.
    if (rcode != DNS_RCODE_OK) {
        err = DNSResponseCodeText(rcode);
        return nullptr;
    }
    if (h.qdcount == 0) return nullptr;

    char* start = messageStart(pkt);
    ByteReader r(start, static_cast<size_t>(pkt->length));
    const std::string wanted = withoutLeadingDot(name);
    bool matched = false;
    char buf[DNS_NAME_BUF];
    try {
        r.seek(DNS_HEADER_SIZE);
        // The loop goes on after a match, because the records begin behind the last question and
        // the returned position must point there.
        for (unsigned i = 0; i < h.qdcount; ++i) {
            if (!decodeName(r, buf, sizeof(buf))) return nullptr;
            const unsigned type = r.u16be();
            const unsigned cls = r.u16be() & DNS_CLASS_MASK;
            if (wanted == buf && type == qtype && cls == DNS_CLASS_IN) matched = true;
        }
    } catch (const IOException&) {
        return nullptr;
    }
    return matched ? start + r.position() : nullptr;
}

// After a null return rr may be partly filled. On success, only the fields of its own type are set
// besides name, type and TTL.
char* DNSParseResourceRecord(char* pos, char* start, char* end, DNSResourceRecord& rr) {
    ByteReader r(nullptr, 0);
    if (!readerAt(pos, start, end, r)) return nullptr;
    char buf[DNS_NAME_BUF];
    try {
        if (!decodeName(r, buf, sizeof(buf))) return nullptr;
        rr.mName = buf;
        rr.mType = r.u16be();
        // DNSBuildResourceRecord writes address records with class 0x8001; the mask turns that
        // back into 1.
        const unsigned cls = r.u16be() & DNS_CLASS_MASK;
        rr.mTTL = r.u32be();
        const unsigned rdlength = r.u16be();
        if (cls != DNS_CLASS_IN) return nullptr;

        switch (rr.mType) {
        case DNS_TYPE_A:
            r.bytes(&rr.mAddr, 4);  // kept in network order
            break;
        case DNS_TYPE_PTR:
            // A name in the data may point back to any earlier part of the message, so the reader
            // has to span the whole message and not just this record.
            if (!decodeName(r, buf, sizeof(buf))) return nullptr;
            rr.mPtrName = buf;
            break;
        case DNS_TYPE_MX:
            rr.mMxPreference = r.u16be();
            if (!decodeName(r, buf, sizeof(buf))) return nullptr;
            rr.mMxExchange = buf;
            break;
        case DNS_TYPE_SRV:
            rr.mSrvPriority = r.u16be();
            rr.mSrvWeight = r.u16be();
            rr.mSrvPort = r.u16be();
            if (!decodeName(r, buf, sizeof(buf))) return nullptr;
            rr.mSrvTarget = buf;
            break;
        default:
            if (gDLevel & 0x100) DlogFunc(4, "Unsupported DNS Resource Record %d", rr.mType);
            // Stepping over the data by its length keeps the records behind an unknown type
            // readable.
            r.skip(rdlength);
            break;
        }
    } catch (const IOException&) {
        return nullptr;
    }
    return start + r.position();
}

char* DNSBuildResourceRecord(char* dest, char* end, unsigned short type, std::string owner,
                             std::string data, unsigned short port, unsigned short priority,
                             unsigned short weight) {
    if (!dest || !end || end <= dest) return nullptr;
    ByteWriter w;
    if (!putDotFormat(w, owner, true)) return nullptr;

    // An encoded name takes one byte more than its text, and SRV puts 6 bytes of priority, weight
    // and port before it: .host.local has 11 characters, which makes 18. An empty TXT still counts
    // 1, the zero byte that stands for an empty string.
    size_t rdlength;
    switch (type) {
    case DNS_TYPE_A: rdlength = data.size(); break;
    case DNS_TYPE_TXT: rdlength = data.empty() ? 1 : data.size(); break;
    case DNS_TYPE_SRV: rdlength = data.size() + 7; break;
    default: rdlength = data.size() + 1; break;
    }
    // The length field has 16 bits, and the cast below would silently cut a larger value.
    if (rdlength > 0xFFFF) return nullptr;

    w.u16be(type);
    w.u16be(type == DNS_TYPE_A ? (DNS_CLASS_IN | DNS_CLASS_FLUSH) : DNS_CLASS_IN);
    w.u32be(type == DNS_TYPE_A || type == DNS_TYPE_SRV ? DNS_TTL_SHORT : DNS_TTL_LONG);
    w.u16be(static_cast<uint16_t>(rdlength));
    const size_t rdata = w.size();
    if (type == DNS_TYPE_SRV) {
        w.u16be(priority);
        w.u16be(weight);
        w.u16be(port);
    }
    // The data's zero byte is written for every type, even where the record
    // ends before it (A, TXT).
    if (!putDotFormat(w, data, false)) return nullptr;
    const size_t recordEnd = rdata + rdlength;
    // For 5 bytes of TXT data the writer ends one byte past recordEnd. That zero needs room and is
    // copied, but the returned position leaves it out, so a record added there overwrites it.
    const size_t need = w.size() > recordEnd ? w.size() : recordEnd;
    if (need > static_cast<size_t>(end - dest)) return nullptr;
    memcpy(dest, w.data().data(), w.size());
    return dest + recordEnd;
}

// Returns the number of entries filled, or -1 when the reply or one of its records cannot be read;
// out may already hold entries by then. records is the position given by DNSIsResponseToQuery, and
// a null one yields -1.
int DNSCollectSRVAnswers(DNSPkt* reply, char* records, const std::string& name,
                         DNSServiceInfo* out, int max) {
    if (!validLength(reply) || !records) return -1;
    char* start = messageStart(reply);
    char* end = start + reply->length;
    const std::string owner = withoutLeadingDot(name);
    // The answer, authority and additional sections follow each other without a gap, and the
    // addresses of SRV targets usually stand in the last, so all three are walked as one list.
    const unsigned total =
        unsigned(reply->header.ancount) + reply->header.nscount + reply->header.arcount;
    int count = 0;
    char* p = records;
    // Every record takes bytes, so a count larger than the message ends at
    // its end.
    for (unsigned i = 0; i < total; ++i) {
        DNSResourceRecord rr;
        p = DNSParseResourceRecord(p, start, end, rr);
        if (!p) return -1;
        // SRV records beyond max are dropped, but the walk continues, since addresses for the
        // entries already kept may follow.
        if (rr.mType == DNS_TYPE_SRV && rr.mName == owner && count < max) {
            DNSServiceInfo& info = out[count++];
            info.name = name;
            info.host = rr.mSrvTarget;
            info.port = rr.mSrvPort;
            info.priority = rr.mSrvPriority;
            info.weight = rr.mSrvWeight;
            // Stays zero, family included, unless a later address record names this host.
            memset(&info.address, 0, sizeof(info.address));
        } else if (rr.mType == DNS_TYPE_A) {
            for (int k = 0; k < count; ++k) {
                if (out[k].host == rr.mName) {
                    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&out[k].address);
                    memset(&out[k].address, 0, sizeof(out[k].address));
                    // sin_port is left 0; the port is in the entry's own port field.
                    sin->sin_family = AF_INET;
                    sin->sin_addr.s_addr = rr.mAddr;
                    break;
                }
            }
        }
    }
    return count;
}
