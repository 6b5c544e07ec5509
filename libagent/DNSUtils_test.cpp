/*
 * Checks the DNS message functions against bytes composed independently by DNSReplyBuilder, and
 * the writers against the readers by parsing back what they built. Malformed input is laid out in
 * tables of rows, where each row carries a label that names it when an expectation fails. Names
 * and single records are copied into heap blocks of exactly their size, while whole replies go
 * through a DNSPkt, first to DNSIsResponseToQuery and then, from the position it returns, to
 * DNSCollectSRVAnswers. The seeds from replySeeds serve both the corpus comparison and the test
 * that collects SRV answers.
 */
#include "libagent/DNSUtils.h"

#include "libagent/tests/DNSReplyBuilder.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The same name in its two notations: the query side takes the form with a leading dot, while the
// reply builder and the parsed records use the form without one.
const char* kService = "._zylor._tcp.example.test";
const char* kOwner = "_zylor._tcp.example.test";

// Reads past the header field into data, which works because the two are contiguous; length
// already counts the header.
std::string bytesOf(const DNSPkt& pkt) {
    return std::string(reinterpret_cast<const char*>(&pkt.header), pkt.length);
}

TEST(DNSUtilsTest, QueryLayout) {
    auto pkt = std::make_unique<DNSPkt>();
    char* end = DNSBuildQuery(pkt.get(), DNS_TYPE_SRV, kService);
    ASSERT_NE(end, nullptr);
    std::string n = kService;
    // 17 is the 12 header bytes, the closing zero of the name and 4 bytes of type and class. Each
    // dot turns into a length byte, so the 25 characters of kService take 25 bytes and the message
    // is 42 bytes long.
    EXPECT_EQ(pkt->length, static_cast<int>(17 + n.size()));
    EXPECT_EQ(end, reinterpret_cast<char*>(&pkt->header) + pkt->length);
    // Id 0, since the sender sets its own, the recursion-desired flag 0x0100 and one question of
    // class 1 (IN).
    std::string expected = DNSReplyBuilder()
                               .header(0, 0x0100, 1, 0, 0, 0)
                               .question(kOwner, DNS_TYPE_SRV, 1)
                               .bytes();
    EXPECT_EQ(bytesOf(*pkt), expected);
}

TEST(DNSUtilsTest, QueryRefusals) {
    auto pkt = std::make_unique<DNSPkt>();
    // 63 is the longest length a label byte can express, as the two top bits are reserved for
    // compression pointers; the pair tests both sides of that limit.
    std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_NE(DNSBuildQuery(pkt.get(), DNS_TYPE_SRV, "." + label63 + ".test"), nullptr);
    EXPECT_EQ(DNSBuildQuery(pkt.get(), DNS_TYPE_SRV, "." + label64 + ".test"), nullptr);
    EXPECT_EQ(DNSBuildQuery(nullptr, DNS_TYPE_SRV, kService), nullptr);
    // The loop stops once the labels, the closing zero and the 4 bytes of type and class no longer
    // fit into data. Every label has only 8 characters, so the total length is the sole ground for
    // refusal.
    std::string longName;
    while (longName.size() + 5 <= DNS_DATA_SIZE) longName += ".abcdefgh";
    EXPECT_EQ(DNSBuildQuery(pkt.get(), DNS_TYPE_SRV, longName), nullptr);
}

TEST(DNSUtilsTest, DotFormatToLabels) {
    char buf[64];
    struct Row {
        const char* in;
        std::string out;
    } rows[] = {
        {".a.bc", std::string("\x01" "a" "\x02" "bc", 5)},
        {"", std::string()},
        {"x.y", std::string("x\x01y", 3)},  // no leading dot: first label stays raw
    };
    // The difference between the returned position and buf is the number of bytes written before
    // the closing zero. It is 5 for ".a.bc" and 0 for the empty name, where the function returns
    // buf itself.
    for (const Row& r : rows) {
        char* zero = DNSDotFormatToNameSpace(r.in, buf, true);
        ASSERT_NE(zero, nullptr) << r.in;
        EXPECT_EQ(std::string(buf, zero - buf), r.out) << r.in;
        EXPECT_EQ(*zero, 0);
    }
}

TEST(DNSUtilsTest, DecodeCompressedNames) {
    // header, then "host.example.test" at 12, then "www" + pointer to 17.
    DNSReplyBuilder b;
    b.header(0, 0, 0, 0, 0, 0).name("host.example.test");
    // Offset 31: the first name takes 19 bytes from 12 on, which are 5 for "host", 8 for
    // "example", 5 for "test" and the zero.
    size_t second = b.size();
    // Offset 17 is the length byte of "example", behind the 5 bytes of "host" that start at 12, so
    // the pointer supplies "example.test". A pointer must lead to a length byte, never into the
    // middle of a label.
    b.raw(std::string("\x03www", 4)).pointer(17);
    std::string msg = b.bytes();
    char* start = &msg[0];
    char* end = start + msg.size();
    char out[DNS_NAME_BUF];

    char* next = DNSDecodeDotted(start + 12, start, end, out, sizeof(out));
    EXPECT_STREQ(out, "host.example.test");
    EXPECT_EQ(next, start + second);

    next = DNSDecodeDotted(start + second, start, end, out, sizeof(out));
    EXPECT_STREQ(out, "www.example.test");
    EXPECT_EQ(next, end);  // after the pointer, not after the name it led to

    // The root name is a lone zero byte. It is a valid name with empty text, so success shows in
    // the returned position and not in the output.
    std::string root(1, '\0');
    next = DNSDecodeDotted(&root[0], &root[0], &root[0] + 1, out, sizeof(out));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(next, &root[0] + 1);
}

TEST(DNSUtilsTest, MalformedNamesFailWithoutOverreading) {
    struct Row {
        const char* what;
        std::string msg;  // the name starts at offset 12
        int outSize;
        const char* line;  // expected log text, or null
    };
    std::string hdr = DNSReplyBuilder().header(0, 0, 0, 0, 0, 0).bytes();
    // A few rows traced: the message of the first is 200 bytes long, so a pointer to 300 leaves
    // it. In the pair of pointers, the one at 12 leads to 14 and the one at 14 back to 12, which
    // only a limit on the number of jumps can end. A length byte of 9 with three bytes behind it
    // runs past the end, and so does the search for the zero after a complete "abc". Length 64 is
    // 0x40, whose top bits mark neither a plain label nor a pointer.
    std::vector<Row> rows = {
        {"pointer beyond the end",
         DNSReplyBuilder().raw(hdr).pointer(300).padTo(200).bytes(), DNS_NAME_BUF,
         "DecodeDotted: redirected offset is out of scope!!!! (offset:300 max_offset:200)"},
        {"pointer loop", DNSReplyBuilder().raw(hdr).pointer(12).bytes(), DNS_NAME_BUF,
         "DecodeDotted: found DNS packet with too many DNs"},
        {"two pointers to each other",
         DNSReplyBuilder().raw(hdr).pointer(14).pointer(12).bytes(), DNS_NAME_BUF,
         "DecodeDotted: found DNS packet with too many DNs"},
        {"label past the end", DNSReplyBuilder().raw(hdr).raw(std::string("\x09" "abc", 4)).bytes(),
         DNS_NAME_BUF, nullptr},
        {"no terminating zero", DNSReplyBuilder().raw(hdr).raw(std::string("\x03" "abc", 4)).bytes(),
         DNS_NAME_BUF, nullptr},
        {"half a pointer", DNSReplyBuilder().raw(hdr).raw(std::string("\xC0", 1)).bytes(),
         DNS_NAME_BUF, nullptr},
        {"output too small", DNSReplyBuilder().raw(hdr).name("abcdef.gh").bytes(), 8,
         "DecodeDotted: decoded len too large!!!! (10 >= 8)"},
        {"empty message", hdr, DNS_NAME_BUF, nullptr},
        {"label length 64",
         DNSReplyBuilder().raw(hdr).raw(std::string(1, '\x40') + std::string(64, 'a') + '\0').bytes(),
         DNS_NAME_BUF, "DecodeDotted: label length 64 is not valid"},
        // Would read back as the two labels "a" and "b".
        {"dot inside a label", DNSReplyBuilder().raw(hdr).raw(std::string("\x03" "a.b\0", 5)).bytes(),
         DNS_NAME_BUF, "DecodeDotted: label holds a dot or a NUL"},
        {"NUL inside a label", DNSReplyBuilder().raw(hdr).raw(std::string("\x03" "a\0b\0", 5)).bytes(),
         DNS_NAME_BUF, "DecodeDotted: label holds a dot or a NUL"},
    };
    for (const Row& r : rows) {
        // A fresh capture for each row, so that a line logged by an earlier row cannot satisfy
        // this one.
        LogCapture log;
        // Copy into an exactly sized heap block so ASan sees any overread.
        std::unique_ptr<char[]> msg(new char[r.msg.size()]);
        memcpy(msg.get(), r.msg.data(), r.msg.size());
        char* start = msg.get();
        char* end = start + r.msg.size();
        // The output block is exactly outSize bytes as well, which lets ASan see a write past it
        // in the row with only 8 bytes.
        std::unique_ptr<char[]> out(new char[r.outSize]);
        EXPECT_EQ(DNSDecodeDotted(start + 12, start, end, out.get(), r.outSize), nullptr)
            << r.what;
        // Rows without a text only require the failure; what they log is left open.
        if (r.line) {
            EXPECT_TRUE(log.contains(r.line)) << r.what;
        }
    }
    char out[8];
    // Null bounds describe no message, so the decoder refuses even though pos points at a readable
    // byte.
    EXPECT_EQ(DNSDecodeDotted("\0", nullptr, nullptr, out, sizeof(out)), nullptr);
}

TEST(DNSUtilsTest, ResponseCheck) {
    struct Row {
        const char* what;
        DNSReplyBuilder msg;
        bool matches;
        const char* err;  // error text afterwards ("untouched" when unchanged)
    };
    // Starts a reply with the given flags and question count. The id 7 is arbitrary, because
    // DNSIsResponseToQuery is given no id to compare; matching ids is up to its caller.
    auto hdr = [](unsigned flags, unsigned qd) {
        return DNSReplyBuilder().header(7, flags, qd, 0, 0, 0);
    };
    // The top bit of the flags marks a response and the low four bits hold the response code:
    // 0x8180 is a reply without error, 0x8183 one with code 3, and 0x0100 is still a query. In
    // class 0x8001 the top bit is ignored and class 1 remains, whereas class 3 is refused. Names
    // are compared with regard to case.
    std::vector<Row> rows = {
        {"answer", hdr(0x8180, 1).question(kOwner, DNS_TYPE_SRV), true, "untouched"},
        {"second question matches",
         hdr(0x8180, 2).question("other.test", DNS_TYPE_SRV).question(kOwner, DNS_TYPE_SRV), true,
         "untouched"},
        {"cache-flush class bit", hdr(0x8180, 1).question(kOwner, DNS_TYPE_SRV, 0x8001), true,
         "untouched"},
        {"response bit clear", hdr(0x0100, 1).question(kOwner, DNS_TYPE_SRV), false,
         "untouched"},
        {"another name", hdr(0x8180, 1).question("_zylor._tcp.other.test", DNS_TYPE_SRV), false,
         "untouched"},
        {"name case differs", hdr(0x8180, 1).question("_ZYLOR._tcp.example.test", DNS_TYPE_SRV),
         false, "untouched"},
        {"another type", hdr(0x8180, 1).question(kOwner, DNS_TYPE_A), false, "untouched"},
        {"another class", hdr(0x8180, 1).question(kOwner, DNS_TYPE_SRV, 3), false, "untouched"},
        {"no question", hdr(0x8180, 0), false, "untouched"},
        {"format error", hdr(0x8181, 1).question(kOwner, DNS_TYPE_SRV), false,
         "DNS format error"},
        {"no such domain", hdr(0x8183, 1).question(kOwner, DNS_TYPE_SRV), false,
         "No such domain name"},
        {"refused", hdr(0x8185, 1).question(kOwner, DNS_TYPE_SRV), false, "DNS query refused"},
        {"code without a name", hdr(0x8189, 1).question(kOwner, DNS_TYPE_SRV), false,
         "DNS error with response code 9"},
        {"question cut short", hdr(0x8180, 1).name(kOwner).u16(DNS_TYPE_SRV), false,
         "untouched"},
        {"header only", hdr(0x8180, 1), false, "untouched"},
    };
    for (Row& r : rows) {
        LogCapture log;
        auto pkt = std::make_unique<DNSPkt>();
        r.msg.toPkt(*pkt);
        // A marker instead of an empty text, to tell "not written" from "written as empty". Only a
        // response code other than 0 may replace it; a mere mismatch leaves the caller's text
        // alone.
        std::string err = "untouched";
        char* rec = DNSIsResponseToQuery(pkt.get(), DNS_TYPE_SRV, kService, err);
        EXPECT_EQ(rec != nullptr, r.matches) << r.what;
        // These messages hold no records, so the position after the last question is also the end
        // of the message. With two questions, both have to be stepped over, not just the matching
        // one.
        if (rec) {
            EXPECT_EQ(rec, reinterpret_cast<char*>(&pkt->header) + pkt->length) << r.what;
        }
        EXPECT_EQ(err, r.err) << r.what;
        // Bytes from outside take the error path, never an assertion.
        EXPECT_FALSE(log.contains("Assertion")) << r.what;
    }
    std::string err;
    EXPECT_EQ(DNSIsResponseToQuery(nullptr, DNS_TYPE_SRV, kService, err), nullptr);
}

struct Parsed {
    long next;  // offset after the record, -1 on failure
    // Owns its strings, so it stays valid after the block it was parsed from is gone.
    DNSResourceRecord rr;
    std::string msg;
};

// Parses the record at offset 12 of msg, held in an exactly sized block.
Parsed parseAt12(const std::string& msg) {
    std::unique_ptr<char[]> buf(new char[msg.size()]);
    memcpy(buf.get(), msg.data(), msg.size());
    Parsed p;
    char* next = DNSParseResourceRecord(buf.get() + 12, buf.get(), buf.get() + msg.size(), p.rr);
    // Kept as an offset because the block is freed on return and a pointer into it would dangle.
    p.next = next ? next - buf.get() : -1;
    p.msg = msg;
    return p;
}

TEST(DNSUtilsTest, ParsesRecordsByType) {
    DNSReplyBuilder hdr;
    hdr.header(0, 0, 0, 0, 0, 0);

    std::string srv = DNSReplyBuilder(hdr).srv(kOwner, 10, 20, 995, "h1.example.test").bytes();
    Parsed p = parseAt12(srv);
    // The record is the last thing in the message, so a correct parse ends exactly at the
    // message's size. The later cases rely on the same property.
    ASSERT_EQ(p.next, (long)srv.size());
    EXPECT_EQ(p.rr.mName, kOwner);
    EXPECT_EQ(p.rr.mType, DNS_TYPE_SRV);
    EXPECT_EQ(p.rr.mSrvPriority, 10);
    EXPECT_EQ(p.rr.mSrvWeight, 20);
    EXPECT_EQ(p.rr.mSrvPort, 995);
    EXPECT_EQ(p.rr.mSrvTarget, "h1.example.test");

    std::string a = DNSReplyBuilder(hdr).a("h1.example.test", 127, 0, 0, 7).bytes();
    p = parseAt12(a);
    ASSERT_EQ(p.next, (long)a.size());
    EXPECT_EQ(p.rr.mType, DNS_TYPE_A);
    // mAddr stays in network byte order, the form inet_addr returns and sockaddr_in expects.
    EXPECT_EQ(p.rr.mAddr, inet_addr("127.0.0.7"));

    std::string ptr =
        DNSReplyBuilder(hdr).name("7.0.0.127.in-addr.arpa").rrHead(DNS_TYPE_PTR, 1, 10).name("h.test").bytes();
    p = parseAt12(ptr);
    ASSERT_EQ(p.next, (long)ptr.size());
    EXPECT_EQ(p.rr.mPtrName, "h.test");

    std::string mx =
        DNSReplyBuilder(hdr).name("example.test").rrHead(DNS_TYPE_MX, 1, 10).u16(5).name("mx.test").bytes();
    p = parseAt12(mx);
    ASSERT_EQ(p.next, (long)mx.size());
    EXPECT_EQ(p.rr.mMxPreference, 5);
    EXPECT_EQ(p.rr.mMxExchange, "mx.test");

    LogCapture log(0x104);
    // Type 28 is AAAA, which the parser does not decode. It logs the type and steps over the 16
    // data bytes rather than failing, so that one such record does not hide those after it.
    std::string aaaa = DNSReplyBuilder(hdr)
                           .name("h1.example.test")
                           .rrHead(DNS_TYPE_AAAA, 1, 16)
                           .raw(std::string(16, '\x01'))
                           .bytes();
    p = parseAt12(aaaa);
    ASSERT_EQ(p.next, (long)aaaa.size());
    EXPECT_TRUE(log.contains("Unsupported DNS Resource Record 28"));
}

TEST(DNSUtilsTest, MalformedRecordsAreRefused) {
    DNSReplyBuilder hdr;
    hdr.header(0, 0, 0, 0, 0, 0);
    // Two well-formed records to cut short. Dropping one byte from the A record leaves three of
    // its four address bytes.
    std::string srv = DNSReplyBuilder(hdr).srv(kOwner, 1, 2, 3, "h1.example.test").bytes();
    std::string a = DNSReplyBuilder(hdr).a("h1.example.test", 1, 2, 3, 4).bytes();
    // Apart from the row with class 3, each message either breaks off inside a field or points
    // outside itself. The second row ends after type and class, before TTL and length; the SRV row
    // has 2 of its 6 bytes of numbers; the AAAA row announces 16 bytes and brings 5.
    struct Row {
        const char* what;
        std::string msg;
    } rows[] = {
        {"class CH", DNSReplyBuilder(hdr).name("h.test").rrHead(DNS_TYPE_A, 3, 4).raw("abcd").bytes()},
        {"fixed part cut", DNSReplyBuilder(hdr).name("h.test").u16(1).u16(1).bytes()},
        {"A address cut", a.substr(0, a.size() - 1)},
        {"SRV numbers cut", DNSReplyBuilder(hdr).name(kOwner).rrHead(DNS_TYPE_SRV, 1, 6).u16(1).bytes()},
        {"SRV target cut", srv.substr(0, srv.size() - 3)},
        {"MX preference cut", DNSReplyBuilder(hdr).name("x.test").rrHead(DNS_TYPE_MX, 1, 2).raw("\x01").bytes()},
        {"unknown type, data past end",
         DNSReplyBuilder(hdr).name("x.test").rrHead(DNS_TYPE_AAAA, 1, 16).raw("short").bytes()},
        {"owner pointer out of range", DNSReplyBuilder(hdr).pointer(4000).rrHead(1, 1, 4).raw("abcd").bytes()},
    };
    for (const Row& r : rows) {
        Parsed p = parseAt12(r.msg);
        EXPECT_EQ(p.next, -1) << r.what;
    }
}

TEST(DNSUtilsTest, BuiltRecordsParseBack) {
    std::vector<char> buf(512);
    char* start = buf.data();
    char* end = start + buf.size();
    // The first 12 bytes stay free, as the header would take them in a message. Record names here
    // are written with a leading dot and read back without it.
    char* p = DNSBuildResourceRecord(start + 12, end, DNS_TYPE_SRV, "._zylor._tcp.example.test",
                                     ".h1.example.test", 995, 10, 20);
    ASSERT_NE(p, nullptr);
    DNSResourceRecord rr;
    // The end given to the parser is p, not the end of the buffer, so a record that claims more
    // than was written would fail to parse.
    EXPECT_EQ(DNSParseResourceRecord(start + 12, start, p, rr), p);
    EXPECT_EQ(rr.mName, kOwner);
    EXPECT_EQ(rr.mSrvTarget, "h1.example.test");
    EXPECT_EQ(rr.mSrvPort, 995);
    EXPECT_EQ(rr.mSrvPriority, 10);
    EXPECT_EQ(rr.mSrvWeight, 20);
    EXPECT_EQ(rr.mTTL, 120u);

    // Starts where the SRV record ended, which shows that the returned position can be used to
    // chain records. The TTL the writer chooses depends on the type: 120 for SRV, 7200 for PTR.
    char* q = DNSBuildResourceRecord(p, end, DNS_TYPE_PTR, ".x.test", ".h.test", 0, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(DNSParseResourceRecord(p, start, q, rr), q);
    EXPECT_EQ(rr.mPtrName, "h.test");
    EXPECT_EQ(rr.mTTL, 7200u);

    // Too small a destination, and a refused owner name.
    EXPECT_EQ(DNSBuildResourceRecord(start, start + 20, DNS_TYPE_SRV, ".a.test", ".h1.example.test",
                                     1, 1, 1),
              nullptr);
    // The buffer has ample room here, so the refusal comes from the owner label of 64 characters
    // alone.
    EXPECT_EQ(DNSBuildResourceRecord(start, end, DNS_TYPE_PTR, "." + std::string(64, 'a'), ".h",
                                     0, 0, 0),
              nullptr);
}

// The seed corpus of the reply fuzz target (fuzz/corpus/dns_reply) is made
// by the writers here; this keeps the files and the writers in step and
// reads each seed back. ZYLOR_WRITE_SEEDS=1 writes the files anew.
struct Seed {
    std::string name;
    std::string bytes;
    int answers;  // what DNSCollectSRVAnswers gives, -2 when the reply check refuses it
};

// Builds the seeds afresh on each call. A changed writer therefore shows up as a difference from
// the stored files, which then have to be written anew.
std::vector<Seed> replySeeds() {
    std::vector<Seed> seeds;
    // Has to stay the first seed: CollectsSRVAnswersWithTheirAddresses takes element 0 and expects
    // these two hosts and their addresses.
    seeds.push_back({"srv_two_hosts",
                     DNSReplyBuilder()
                         .header(0x1234, 0x8180, 1, 2, 0, 2)
                         .question(kOwner, DNS_TYPE_SRV)
                         .srv(kOwner, 10, 20, 995, "h1.example.test")
                         .srv(kOwner, 20, 30, 996, "h2.example.test")
                         .a("h1.example.test", 127, 0, 0, 11)
                         .a("h2.example.test", 127, 0, 0, 12)
                         .bytes(),
                     2});
    // The owner of the answer points back at the question.
    seeds.push_back({"srv_compressed",
                     DNSReplyBuilder()
                         .header(0x1234, 0x8180, 1, 1, 0, 0)
                         .question(kOwner, DNS_TYPE_SRV)
                         .pointer(12)
                         .rrHead(DNS_TYPE_SRV, 1, 6 + 2)
                         .u16(1)
                         .u16(2)
                         .u16(443)
                         .pointer(12)
                         .bytes(),
                     1});
    seeds.push_back({"no_such_domain",
                     DNSReplyBuilder().header(1, 0x8183, 1, 0, 0, 0).question(kOwner, DNS_TYPE_SRV).bytes(),
                     -2});
    seeds.push_back({"refused",
                     DNSReplyBuilder().header(1, 0x8185, 1, 0, 0, 0).question(kOwner, DNS_TYPE_SRV).bytes(),
                     -2});
    // The question's name, at offset 12, is a pointer to offset 12. It cannot be decoded, so the
    // reply is refused before any record is looked at.
    seeds.push_back({"pointer_loop", DNSReplyBuilder().header(1, 0x8180, 1, 0, 0, 0).pointer(12).bytes(),
                     -2});

    // The query writer's own message, turned into an empty reply.
    auto query = std::make_unique<DNSPkt>();
    char* end = DNSBuildQuery(query.get(), DNS_TYPE_SRV, kService);
    std::string q(reinterpret_cast<char*>(query.get()), end - reinterpret_cast<char*>(query.get()));
    // Byte 2 is the high half of the flags in network order. Setting its top bit turns 0x0100 into
    // 0x8100, a response with code 0, and the question stays as it was.
    q[2] = static_cast<char>(q[2] | 0x80);
    // An accepted reply that holds no answers gives 0, which differs from a refused one.
    seeds.push_back({"query_as_reply", q, 0});

    // Records from the record writer after the query's question.
    std::vector<char> buf(512);
    char* p = DNSBuildResourceRecord(buf.data(), buf.data() + buf.size(), DNS_TYPE_SRV, kService,
                                     ".h1.example.test", 995, 10, 20);
    p = DNSBuildResourceRecord(p, buf.data() + buf.size(), DNS_TYPE_PTR, ".x.example.test",
                               ".h1.example.test", 0, 0, 0);
    std::string built = q;
    // The count is a 16-bit field at offset 6 in network order; its high byte is already 0, so
    // setting the low one is enough.
    built[7] = 2;  // ANCOUNT
    built.append(buf.data(), p - buf.data());
    // Two records but one answer: the PTR record has to parse, yet it is not an SRV answer for the
    // name.
    seeds.push_back({"built_records", built, 1});
    return seeds;
}

TEST(DNSReplySeedsTest, CorpusIsWhatTheWritersMake) {
    const std::string dir = buildpaths::source() + "/fuzz/corpus/dns_reply/";
    // Only the presence of the variable counts, so a value of 0 writes the files too.
    const bool write = getenv("ZYLOR_WRITE_SEEDS") != nullptr;
    for (const Seed& seed : replySeeds()) {
        // The temporary stream is closed at the end of this statement, so the read below sees the
        // complete file.
        if (write) std::ofstream(dir + seed.name, std::ios::binary) << seed.bytes;
        std::ifstream in(dir + seed.name, std::ios::binary);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, seed.bytes) << seed.name;

        LogCapture log;
        auto pkt = std::make_unique<DNSPkt>();
        DNSReplyBuilder().raw(seed.bytes).toPkt(*pkt);
        std::string err;
        char* records = DNSIsResponseToQuery(pkt.get(), DNS_TYPE_SRV, kService, err);
        DNSServiceInfo infos[4];
        // -2 is this test's own value for a refused reply, kept apart from the -1 that means a
        // record did not parse.
        int answers = records ? DNSCollectSRVAnswers(pkt.get(), records, kService, infos, 4) : -2;
        EXPECT_EQ(answers, seed.answers) << seed.name;
        EXPECT_FALSE(log.contains("Assertion")) << seed.name;
    }
}

TEST(DNSUtilsTest, CollectsSRVAnswersWithTheirAddresses) {
    Seed seed = replySeeds()[0];
    auto pkt = std::make_unique<DNSPkt>();
    DNSReplyBuilder().raw(seed.bytes).toPkt(*pkt);
    std::string err;
    char* records = DNSIsResponseToQuery(pkt.get(), DNS_TYPE_SRV, kService, err);
    ASSERT_NE(records, nullptr);
    DNSServiceInfo infos[2];
    ASSERT_EQ(DNSCollectSRVAnswers(pkt.get(), records, kService, infos, 2), 2);
    EXPECT_EQ(infos[0].name, kService);
    EXPECT_EQ(infos[0].host, "h1.example.test");
    EXPECT_EQ(infos[1].port, 996);
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(infos[1].address).sin_addr.s_addr,
              inet_addr("127.0.0.12"));
    // Room for one: the first answer only, and its address all the same.
    ASSERT_EQ(DNSCollectSRVAnswers(pkt.get(), records, kService, infos, 1), 1);
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(infos[0].address).sin_addr.s_addr,
              inet_addr("127.0.0.11"));
    // A record cut short spoils the whole answer.
    pkt->length -= 2;
    // The cut falls into the last A record, behind both intact SRV records; even so the result is
    // -1 and not 2.
    EXPECT_EQ(DNSCollectSRVAnswers(pkt.get(), records, kService, infos, 2), -1);
}

}  // namespace
