#pragma once

// Management API PDUs built and read byte by byte from the wire format,
// without the engine's classes, so that a misreading of the format cannot
// hide on both sides of a test.

#include <cstddef>
#include <string>
#include <vector>

namespace wirebytes {

inline std::string u16(unsigned v) {
    std::string s;
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
    return s;
}

inline unsigned getU16(const std::string& s, size_t at) {
    return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// A PDU whose length field is given (a lie, for malformed input).
inline std::string pduWithLength(unsigned type, unsigned seq, unsigned length,
                                 const std::string& payload) {
    return u16(type) + u16(seq) + u16(length) + payload;
}

inline std::string pdu(unsigned type, unsigned seq, const std::string& payload) {
    return pduWithLength(type, seq, static_cast<unsigned>(payload.size()), payload);
}

// A request header payload; uriLength overrides the URI's own length.
inline std::string reqHdrPayload(unsigned method, const std::string& uri,
                                 long uriLength = -1,
                                 const std::string& sessionId = std::string(16, '\0')) {
    unsigned n = uriLength < 0 ? static_cast<unsigned>(uri.size()) : static_cast<unsigned>(uriLength);
    return std::string(1, static_cast<char>(method)) + std::string(1, '\0') + sessionId + u16(n) + uri;
}

// Body PDUs of at most 65534 bytes each, then the empty end PDU.
inline std::string bodyPdus(unsigned type, unsigned seq, const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 65534) out += pdu(type, seq, body.substr(at, 65534));
    return out + pdu(type, seq, "");
}

// A whole request: header, body, end.
inline std::string request(unsigned seq, unsigned method, const std::string& uri,
                           const std::string& body = "") {
    return pdu(0, seq, reqHdrPayload(method, uri)) + bodyPdus(2, seq, body);
}

// A whole response: header (code, content type 0), body, end.
inline std::string response(unsigned seq, unsigned code, const std::string& body = "") {
    return pdu(1, seq, u16(code) + std::string(2, '\0')) + bodyPdus(3, seq, body);
}

struct Pdu {
    unsigned type;
    unsigned seq;
    std::string payload;
};

// Takes the complete PDUs off the front of bytes; a partial one stays.
inline std::vector<Pdu> takePdus(std::string& bytes) {
    std::vector<Pdu> out;
    size_t at = 0;
    while (bytes.size() - at >= 6) {
        unsigned length = getU16(bytes, at + 4);
        if (bytes.size() - at - 6 < length) break;
        out.push_back(Pdu{getU16(bytes, at), getU16(bytes, at + 2), bytes.substr(at + 6, length)});
        at += 6 + length;
    }
    bytes.erase(0, at);
    return out;
}

// One response as a client sees it.
struct Response {
    int code = -1;
    std::string body;
    bool ended = false;
    int pdus = 0;
};

// Folds response PDUs of sequence number seq into r; false on a PDU out of
// place for a response.
inline bool addToResponse(Response& r, const Pdu& p) {
    ++r.pdus;
    if (p.type == 1) {
        if (r.code != -1 || p.payload.size() < 4) return false;
        r.code = static_cast<int>(getU16(p.payload, 0));
        return true;
    }
    if (p.type != 3 || r.code == -1 || r.ended) return false;
    if (p.payload.empty())
        r.ended = true;
    else
        r.body += p.payload;
    return true;
}

}  // namespace wirebytes
