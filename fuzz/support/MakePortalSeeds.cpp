// Writes the seed corpora of the portal link's fuzz targets (zytp_frame,
// tlv) with the device's own writers: fuzz_make_portal_seeds <the
// fuzz/corpus folder>. Run it again when a writer changes.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/ByteWriter.h"
#include "common/StringOutputStream.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVOutputStream.h"
#include "nas/portal/ZYTPHttpHandler.h"
#include "nas/portal/ZYTPOutputStream.h"

namespace {

using fuzz::seed;

std::string frame(int type, int seq, const std::string& payload) {
    ByteWriter w;
    w.u16be(type);
    w.u16be(seq);
    w.u16be(payload.size());
    w.string(payload);
    return w.take();
}

template <class F>
std::string element(int tag, F build) {
    std::string bytes;
    StringOutputStream out(bytes);
    TLVOutputStream tlv(tag, 1, &out, false);
    build(tlv);
    tlv.close();
    return bytes;
}

void put(OutputStream& out, const std::string& s) { out.write(const_cast<char*>(s.data()), s.size()); }

// A reply as the portal sends it: header, body in pieces, the empty end.
std::string reply(int seq, const std::string& body, size_t piece) {
    std::string out = frame(5, seq, std::string("\x00\xc8\x00\x00", 4));
    for (size_t at = 0; at < body.size(); at += piece) out += frame(7, seq, body.substr(at, piece));
    return out + frame(7, seq, "");
}

// The next whole message of a stream of messages.
std::string nextFrame(const std::string& s, size_t& at) {
    if (at >= s.size()) return "";
    size_t len = (static_cast<unsigned char>(s[at + 4]) << 8) | static_cast<unsigned char>(s[at + 5]);
    std::string f = s.substr(at, 6 + len);
    at += 6 + len;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <fuzz/corpus folder>\n", argv[0]);
        return 2;
    }
    fuzz::seedCorpus() = argv[1];

    std::string big(20000, 'c');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::string simple = element(90, [](TLVOutputStream& t) { t.writeTag(202, "snapshot-17"); });
    std::string nested = element(170, [&](TLVOutputStream& t) {
        TLVOutputStream::writeInt(3, &t);
        TLVOutputStream::writeShort(1, &t);
        std::unique_ptr<TLVOutputStream> list(t.writeTagStream(216, true));
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<TLVOutputStream> entry(list->writeTagStream(204, false));
            entry->writeTag(201, "dir/" + std::to_string(i));
            entry->writeTag(200, "name");
            entry->writeTag(212, "meta");
            entry->close();
        }
        list->close();
    });
    std::string segmented = element(40, [&](TLVOutputStream& t) { put(t, big); });
    std::string empty = element(50, [](TLVOutputStream&) {});
    // The portal's error block: the marker, then code 5 and the text element.
    std::string block = std::string("\x00\x05", 2) + element(0xD0, [](TLVOutputStream& t) { put(t, "Folder gone"); });
    ByteWriter error;
    error.u8(30);
    error.u16be(0xFFFF);
    error.u16be(block.size());
    error.string(block);
    error.u16be(0);

    // The tlv target reads its first 8 bytes as the steps to take.
    std::string steps("\x00\x01\x53\xc6\x25\x3b\x00\x07", 8);
    seed("tlv", "simple", steps + simple);
    seed("tlv", "nested", std::string("\x02\x01\xc6\x25\x0b\x03\x63\x07", 8) + nested);
    seed("tlv", "segmented", steps + segmented);
    seed("tlv", "error", steps + error.data());
    seed("tlv", "empty", steps + empty);

    seed("zytp_frame", "reply", reply(1, simple, 4000));
    seed("zytp_frame", "error", reply(2, error.data(), 4000));
    // Two replies whose messages alternate, with PDUs and tunnel messages.
    std::string a = reply(1, nested, 9), b = reply(3, segmented, 4000);
    std::string mixed = frame(0, 7, std::string(20, '\0')) + frame(8, 4, "") +
                        frame(10, 4, "GET / HTTP/1.1\r\n\r\n");
    size_t ia = 0, ib = 0;
    while (ia < a.size() || ib < b.size()) mixed += nextFrame(a, ia) + nextFrame(b, ib);
    seed("zytp_frame", "interleaved", mixed + frame(3, 7, "") + frame(10, 4, ""));
    // What the device writes, which the reader skips whole, then a reply.
    std::string request;
    {
        StringOutputStream out(request);
        std::mutex lock;
        ZYTPOutputStream zytp(1, &out, &lock);
        TLVOutputStream body(60, 1, &zytp, false);
        put(body, "request");
        body.close();
    }
    seed("zytp_frame", "request", request + reply(1, empty, 10));
    // A link that ends one byte into the next header.
    seed("zytp_frame", "cut-header", reply(1, simple, 4000) + std::string(1, '\0'));

    // The tunnel: a leading byte of transmit refusals, then messages made by
    // the device's own writer.
    auto tunnelMsg = [](int type, int relay, const std::string& payload) {
        std::unique_ptr<uskb> m(makeTunnelMessage(type, relay, payload.data(), payload.size()));
        return std::string(reinterpret_cast<char*>(m->data()), m->len());
    };
    const std::string get = "GET /admingui/index.html HTTP/1.1\r\nHost: nas\r\n\r\n";
    seed("tunnel_request", "open_and_get", std::string(1, '\0') + tunnelMsg(8, 1, "") + tunnelMsg(10, 1, get) +
                                               tunnelMsg(10, 1, ""));
    seed("tunnel_request", "webdav_refused", std::string(1, '\x05') + tunnelMsg(8, 2, "") +
                                                 tunnelMsg(10, 2, "PROPFIND /files/a HTTP/1.1\r\n\r\n") +
                                                 tunnelMsg(10, 2, "more") + tunnelMsg(10, 9, "unknown"));
    seed("tunnel_request", "unknown_type", std::string(1, '\0') + tunnelMsg(8, 3, "") + tunnelMsg(7, 3, "x"));
    return 0;
}
