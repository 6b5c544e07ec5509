// The test portal's own codecs and checks, driven by a bare TLS client that
// writes whatever bytes a test gives it.

#include "testportal/TestPortal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/tests/TLSTestPeer.h"
#include "common/tests/TestStreams.h"
#include "testportal/SpooledElement.h"
#include "testsupport/BuildPaths.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/TempDir.h"

using namespace testportal;

namespace {

// Taking the bytes as unsigned keeps c >> 4 within 0 to 15: a signed 0xd0 would be negative and
// index before the digits.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex for whole pairs. An odd last digit is dropped, and a pair that doesn't start
// with a number makes std::stoi throw, so it is for literals written in the tests.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

TEST(PortalWire, FramesAndAapiHeaders) {
    std::string f = encodeFrame(0, 5, encodeAapiRequestHead(0, "", "/status"));
    // Type 0, number 5 and length 001b, each two bytes with the high one first. The length is 27:
    // 2 bytes before the session, 16 of session, 2 for the URI's length and 7 for the URI itself.
    EXPECT_EQ(hex(f), "00000005001b" "0000" + std::string(32, '0') + "0007" + hex("/status"));
    EXPECT_EQ(hex(encodeFrame(1, 9, encodeAapiResponseHead(200))), "000100090004" "00c80000");
    // A string in the response head comes behind the four fixed bytes, with its own length in four
    // bytes: 00000002, then "ab".
    EXPECT_EQ(hex(encodeAapiResponseHead(200, 0, {"ab"})), "00c80000" "000000026162");

    // One whole frame, then four of the six header bytes of a second one, as a TLS read may cut
    // the stream anywhere.
    std::string buf = f + encodeFrame(7, 1, "").substr(0, 4);
    Frame out;
    ASSERT_TRUE(takeFrame(buf, out));
    EXPECT_EQ(out.seq, 5);
    EXPECT_FALSE(takeFrame(buf, out));  // half a header waits for the rest
    // Taking a frame removes it from the buffer, while a failed take leaves the buffer alone. A
    // reader can therefore append the next bytes and try again.
    EXPECT_EQ(buf.size(), 4u);

    AapiRequestHead head;
    std::string why;
    // substr(6) drops the frame header, since the head decoders work on the payload alone.
    EXPECT_TRUE(decodeAapiRequestHead(f.substr(6), head, why));
    EXPECT_EQ(head.uri, "/status");
    EXPECT_FALSE(decodeAapiRequestHead(f.substr(6) + "x", head, why));  // the device writes exactly
    uint16_t code;
    EXPECT_TRUE(decodeAapiResponseHead(encodeAapiResponseHead(404, 0, {"x", ""}), code, why));
    EXPECT_EQ(code, 404);
    // Seven bytes: behind the four fixed ones only three are left, too few for the length of a
    // string.
    EXPECT_FALSE(decodeAapiResponseHead(unhex("00c80000000000"), code, why));
}

TEST(PortalWire, TlvElements) {
    // The tag byte 0x32 is 50. Empty content has no segment of its own, just the end segment of
    // length 0000.
    EXPECT_EQ(hex(tlvElement(50, "")), "320000");
    std::string big(16385, 'x');
    // One byte more than a segment holds: a full segment of 0x4000 bytes, a second one of length
    // 0001 with the last 'x' (78), then the end segment.
    EXPECT_EQ(hex(tlvElement(50, big)), "324000" + hex(big.substr(0, 16384)) + "000178" "0000");
    // In an error element ffff stands where the first segment's length would be. Behind it comes
    // the block's length, 5, then the block, which begins with the code 1, and the usual end
    // segment.
    EXPECT_EQ(hex(tlvErrorElement(30, 1, "")), "1e" "ffff" "0005" "0001d00000" "0000");
    // Made in place, or from pieces held in memory, moved to a file at
    // once, or on the way: the same bytes, for every cut of the last segment.
    TempDir spoolDir("spool");
    // The sizes sit on both sides of a segment's limit of 16384, and the last gives three full
    // segments and one of 5 bytes.
    for (size_t size : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(3 * 16384 + 5)}) {
        std::string content;
        // With i * 7 alone the bytes would repeat every 256, so all full segments would be equal
        // and a swapped or doubled one would go unseen. Adding i / 251 makes them differ.
        for (size_t i = 0; i < size; ++i) content += static_cast<char>(i * 7 + i / 251);
        const std::string expected = tlvElementSegmented(50, content, {});
        EXPECT_EQ(tlvElement(50, content), expected) << size;
        // The content goes to a file once it is longer than spoolFrom. With 0 all but the empty
        // content does, with 20000 just the longest, whose third piece brings the total to 21000,
        // and with SIZE_MAX none.
        for (size_t spoolFrom : {size_t(0), size_t(20000), SIZE_MAX}) {
            std::unique_ptr<SpooledElement> e(new SpooledElement(50, spoolDir.path(), spoolFrom));
            // 7000 doesn't divide 16384, so the segments' borders fall inside the pieces: the
            // first one lies in the third piece, which runs from 14000 to 21000.
            for (size_t at = 0; at < size; at += 7000) e->add(content.substr(at, 7000));
            SyncAnswer a = SpooledElement::answer(std::move(e));
            EXPECT_EQ(a.spooled != nullptr, spoolFrom < size) << size << " from " << spoolFrom;
            EXPECT_EQ(a.wholeBody(), expected) << size << " from " << spoolFrom;
        }
    }
    // Nothing is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spoolDir.path()), {}), 0);

    // Each bad body breaks one rule, and why is a part of the message it must give. The plain
    // parser knows no error marker: it reads ffff as a segment of 65535 bytes and refuses it as
    // too long.
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;  // null: good
    } cases[] = {
        {"good", tlvElement(9, big), nullptr},
        {"segment too long", unhex("09") + be16(16385) + big + be16(0), "at most 16384"},
        {"short before last", tlvElementSegmented(9, big, {100}), "short segment before"},
        {"no end", unhex("09000178"), "no end segment"},
        {"cut inside", unhex("0900057878"), "inside a segment"},
        {"bytes behind", tlvElement(9, "a") + "z", "behind the end"},
        {"error marker", unhex("09ffff"), "at most 16384"},
    };
    for (const Case& c : cases) {
        int tag;
        std::string content, why;
        bool ok = parseTlvBody(c.bytes, tag, content, why);
        EXPECT_EQ(ok, c.why == nullptr) << c.name << ": " << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        }
    }
}

TEST(PortalWire, CursorAndCompressedElements) {
    std::string inner = tlvElement(201, "a/b") + tlvElement(200, "c");
    // No length stands before the compressed element. The cursor has to find the end of the gzip
    // data from the data itself, and the "tail" behind it shows whether it stopped at the right
    // byte.
    std::string content = be16(7) + be32(0xA0B0C0D0) + gzipPack(tlvElement(216, inner)) + "tail";
    TlvCursor c(content);
    EXPECT_EQ(c.u16(), 7);
    EXPECT_EQ(c.u32(), 0xA0B0C0D0u);
    // Yields the unpacked content of element 216, which gets a cursor of its own. c itself moves
    // on behind the compressed bytes.
    TlvCursor list(c.compressedElement(216));
    EXPECT_EQ(list.element(201), "a/b");
    EXPECT_EQ(list.element(200), "c");
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(c.rest(), "tail");
    EXPECT_TRUE(c.ok()) << c.error();

    // Asking for tag 4 where tag 3 stands gives "" and turns ok() false. As "" can also be an
    // element's true content, a caller has to look at ok() to tell the two apart.
    TlvCursor wrong(tlvElement(3, "x"));
    EXPECT_EQ(wrong.element(4), "");
    EXPECT_FALSE(wrong.ok());
    TlvCursor notGzip("plain");
    notGzip.compressedElement(1);
    EXPECT_FALSE(notGzip.ok());
}

// A TLS client that writes what it is told, trusting nothing in particular.
class BareClient {
public:
    // Connects and finishes the handshake before it returns. A new client context verifies no
    // certificate, so the test CA need not be loaded. Failures are EXPECTs because a gtest ASSERT
    // returns from its function, which a constructor doesn't allow.
    explicit BareClient(uint16_t port) {
        mCtx = SSL_CTX_new(TLS_client_method());
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        mSSL = SSL_new(mCtx);
        SSL_set_fd(mSSL, mFd);
        EXPECT_EQ(SSL_connect(mSSL), 1);
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free doesn't close it and close
    // must. No TLS close is sent here.
    ~BareClient() {
        SSL_free(mSSL);
        close(mFd);
        SSL_CTX_free(mCtx);
    }
    void write(const std::string& bytes) {
        // On a blocking socket without partial writes SSL_write takes all the bytes or fails, so
        // there is no loop for a rest.
        EXPECT_EQ(SSL_write(mSSL, bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
    }
    // Frames read until one satisfies done (bounded by the socket's time-out).
    std::vector<Frame> readUntil(const std::function<bool(const Frame&)>& done) {
        // The five seconds hold for each wait on the socket, not for the whole call. When they
        // pass, SSL_read returns an error and the loop ends in the failure below.
        timeval tv = {5, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::vector<Frame> got;
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            Frame f;
            // Frames already buffered are looked at before the next read. Otherwise a frame that
            // came in the same read as the last call's final one would wait for bytes that may
            // never come.
            while (takeFrame(mInbound, f)) {
                got.push_back(f);
                // Frames behind the one asked for stay in mInbound, and the next call starts with
                // them.
                if (done(f)) return got;
            }
            int n = SSL_read(mSSL, buf, sizeof(buf));
            if (n <= 0) break;
            mInbound.append(buf, n);
        }
        ADD_FAILURE() << "no such frame";
        return got;
    }
    // Ends TCP without a TLS close. The descriptor stays open, so the destructor can still close
    // it once.
    void hangUp() { shutdown(mFd, SHUT_RDWR); }

private:
    SSL_CTX* mCtx;
    SSL* mSSL;
    int mFd;
    std::string mInbound;
};

class PortalChecks : public ::testing::Test {
protected:
    // A whole request as the device sends it: the header (type 4), one body message (type 6) and
    // an empty type 6 that ends it. The body has to fit one frame, whose length field has 16 bits,
    // and must not be empty, as that would already be the end.
    std::string syncRequest(uint16_t seq, const std::string& body) {
        return encodeFrame(4, seq, syncRequestHeaderPayload()) + encodeFrame(6, seq, body) +
               encodeFrame(6, seq, "");
    }

    // Declared before portal, whose initialiser takes its certificate from here. Members are
    // destroyed in reverse order, so pki also outlives the portal.
    tlstest::TestPKI pki;
    TestPortal portal{pki.leaf("portal.zylor.test")};
};

// A reply delay holds each reply for its time while the requests behind it
// are read and answered: the portal has every request of one write before
// its first reply goes, and the replies keep the order of the requests.
TEST_F(PortalChecks, ReplyDelayHoldsRepliesWhileLaterRequestsAreServed) {
    const int kDelayMs = 1500;  // far longer than reading one write takes
    // The delay and the handler apply to connections made afterwards, so both are set before the
    // client connects.
    portal.setReplyDelay(kDelayMs);
    portal.setSyncHandler([](const SyncRequest& r) { return SyncAnswer::reply(tlvElement(r.tag, r.content)); });
    BareClient client(portal.port());
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);
    const int kRequests = 5;
    std::string all;
    for (int i = 1; i <= kRequests; ++i) all += syncRequest(static_cast<uint16_t>(i), tlvElement(90, be32(i)));
    // Taken before the write, so the span measured below includes the whole delay, which starts
    // later, when a request has ended.
    auto sent = std::chrono::steady_clock::now();
    client.write(all);
    // Waits for the end of the last reply. As the replies keep their order, the ends of the other
    // four are among the frames read by then.
    auto frames = client.readUntil([](const Frame& f) { return f.type == 7 && f.seq == kRequests && f.payload.empty(); });
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kDelayMs));
    std::vector<uint16_t> ends;
    for (const Frame& f : frames)
        if (f.type == 7 && f.payload.empty()) ends.push_back(f.seq);
    EXPECT_EQ(ends, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    // In the transcript, the last request ends before the first reply begins.
    auto t = conn->transcript();
    // t.size() means that no reply has been seen yet, so the loop below sets firstReply just once,
    // at the first frame from the portal.
    size_t lastRequest = 0, firstReply = t.size();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].fromDevice && t[i].frame.type == 6 && t[i].frame.seq == kRequests && t[i].frame.payload.empty())
            lastRequest = i;
        if (!t[i].fromDevice && firstReply == t.size()) firstReply = i;
    }
    EXPECT_LT(lastRequest, firstReply);
    // gtest evaluates what is streamed only when the check fails, so [0] is not reached on an
    // empty list.
    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
}

// A portal that keeps no transcript in memory serves all the same.
TEST_F(PortalChecks, WithoutATranscriptInMemoryNothingIsKept) {
    portal.setKeepTranscript(false);
    // Type 91 is answered from a file.
    TempDir spoolDir("spool");
    portal.setSyncHandler([&spoolDir](const SyncRequest& r) {
        if (r.tag != 91) return SyncAnswer::reply(tlvElement(r.tag, r.content));
        // A limit of 0 sends content of one byte or more to a file, so these replies go out
        // through the spooled path.
        std::unique_ptr<SpooledElement> e(new SpooledElement(r.tag, spoolDir.path(), 0));
        e->add(r.content);
        return SpooledElement::answer(std::move(e));
    });
    BareClient client(portal.port());
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);
    client.write(syncRequest(1, tlvElement(90, be32(7))));
    auto frames = client.readUntil([](const Frame& f) { return f.type == 7 && f.seq == 1 && f.payload.empty(); });
    // The reply header, one body message, since the element has just 9 bytes (tag, length, 4 of
    // content, end), and the empty message that ends it.
    EXPECT_EQ(frames.size(), 3u);
    // A reply longer than a piece, made without frames kept, from memory
    // or from a file: the same messages as with them.
    const std::string content = be32(7) + std::string(40000, 'q');
    for (int tag : {90, 91}) {
        // Numbers 2 and 3, as 1 was used above. Tag 90 is answered from memory and 91 from a file.
        const uint16_t seq = static_cast<uint16_t>(tag - 88);
        client.write(syncRequest(seq, tlvElement(tag, content)));
        frames = client.readUntil([seq](const Frame& f) { return f.type == 7 && f.seq == seq && f.payload.empty(); });
        std::vector<std::pair<int, size_t>> shape;
        std::string body;
        for (const Frame& f : frames) {
            if (f.seq != seq) continue;
            shape.emplace_back(f.type, f.payload.size());
            if (f.type == 5) {
                EXPECT_EQ(f.payload, be16(200) + be16(0));
            }
            if (f.type == 7) body += f.payload;
        }
        // The content of 40004 bytes makes three segments. With the tag, three lengths and the end
        // segment that is 1 + 6 + 2 bytes more, 40013, which goes out as 16384, 16384 and 7245.
        const std::string expected = tlvElement(tag, content);
        EXPECT_EQ(shape, (std::vector<std::pair<int, size_t>>{
                             {5, 4}, {7, 16384}, {7, 16384}, {7, expected.size() - 32768}, {7, 0}}))
            << tag;
        EXPECT_EQ(body, expected) << tag;
    }
    EXPECT_TRUE(conn->transcript().empty());
}

TEST_F(PortalChecks, WellFormedTrafficIsServedAndRecorded) {
    portal.setSyncHandler([](const SyncRequest& r) {
        return r.tag == 90 ? SyncAnswer::reply(tlvElement(90, tlvElement(202, "snap-1")))
                           : SyncAnswer::error(5, "no");
    });
    BareClient client(portal.port());
    auto conn = portal.awaitConnection();
    ASSERT_TRUE(conn);
    // Both requests go in one write. The portal has to split them by their frames and keep each
    // reply under its own number.
    client.write(syncRequest(1, tlvElement(90, be32(17))) + syncRequest(2, tlvElement(91, "")));
    auto frames = client.readUntil([](const Frame& f) { return f.type == 7 && f.seq == 2 && f.payload.empty(); });
    std::string one, two;
    for (const Frame& f : frames) {
        if (f.type == 7 && f.seq == 1) one += f.payload;
        if (f.type == 7 && f.seq == 2) two += f.payload;
    }
    EXPECT_EQ(one, tlvElement(90, tlvElement(202, "snap-1")));
    // An error comes back in ordinary type 7 messages. It is the ffff marker inside the element
    // that tells it from a reply.
    EXPECT_EQ(two, tlvErrorElement(91, 5, "no"));

    // The other direction: the portal asks and the client plays the device's AAPI server. The
    // number returned must be used in the response, which is matched to the request by it.
    uint16_t seq = conn->aapiRequest(3, "/devices/nas", "<obj/>");
    frames = client.readUntil([&](const Frame& f) { return f.type == 2 && f.payload.empty(); });
    ASSERT_GE(frames.size(), 3u);
    // The last frame is the empty end, so the one before it carries the body.
    EXPECT_EQ(frames[frames.size() - 2].payload, "<obj/>");
    client.write(encodeFrame(1, seq, encodeAapiResponseHead(200)) + encodeFrame(3, seq, "done") +
                 encodeFrame(3, seq, ""));
    AapiResponse response;
    ASSERT_TRUE(conn->awaitAapiResponse(seq, response));
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, "done");

    // No AAPI handler is set, so the portal keeps this request for awaitAapiRequest. The number 7
    // is the device's own choice, apart from the numbers the portal gives its requests.
    client.write(encodeFrame(0, 7, encodeAapiRequestHead(0, "", "/status")) + encodeFrame(2, 7, ""));
    AapiRequest request;
    ASSERT_TRUE(conn->awaitAapiRequest(request));
    EXPECT_EQ(request.uri, "/status");

    // Comes before the client's relay messages: a response on a relay that isn't open counts as a
    // violation.
    conn->openRelay(4);
    client.write(encodeFrame(9, 4, be16(200) + be16(0)) + encodeFrame(11, 4, "HTTP/1.1 200 OK\r\n\r\n") +
                 encodeFrame(11, 4, ""));
    RelayResponse relay;
    ASSERT_TRUE(conn->awaitRelayEnd(4, relay));
    EXPECT_EQ(relay.data, "HTTP/1.1 200 OK\r\n\r\n");

    EXPECT_TRUE(portal.violations().empty()) << portal.violations()[0];
    // The transcript holds both directions in one sequence, and the client's first sync request
    // header (type 4) began it.
    EXPECT_EQ(conn->transcript().front().frame.type, 4);
}

// A test of the test: every deliberately malformed message is caught.
TEST_F(PortalChecks, MalformedMessagesAreCaught) {
    std::string big(16385, 'b');
    // The header frame takes 26 bytes, 6 and a payload of 20, so byte 30 lies in the next frame's
    // header, just before its length. A frame put in there has its own type, 0006, read as that
    // length. Six bytes are then taken as payload, and the next header starts with 0900, which is
    // no type.
    std::string cut = syncRequest(1, tlvElement(9, "x"));
    // violation is a part of the first violation the bytes must cause. Each case uses only as many
    // messages as it takes to reach the broken one.
    struct Case {
        const char* name;
        std::string bytes;
        const char* violation;
    } cases[] = {
        {"undefined type", encodeFrame(12, 1, ""), "never sends"},
        {"portal's type", encodeFrame(5, 1, "rcct"), "never sends"},
        {"sync header payload", encodeFrame(4, 1, std::string(20, '\0')), "another payload"},
        {"body of nothing", encodeFrame(6, 3, "x"), "no open request"},
        {"two ends", syncRequest(1, tlvElement(9, "")) + encodeFrame(6, 1, ""), "no open request"},
        {"reused number", encodeFrame(4, 2, syncRequestHeaderPayload()) +
                              encodeFrame(4, 2, syncRequestHeaderPayload()),
         "opened while"},
        {"long segment", syncRequest(1, unhex("09") + be16(16385) + big + be16(0)).substr(0, 70000),
         "at most 16384"},
        {"short segment first", syncRequest(1, tlvElementSegmented(9, big, {10})), "short segment"},
        {"bytes behind", syncRequest(1, tlvElement(9, "a") + unhex("0000")), "behind the end"},
        {"aapi uri", encodeFrame(0, 1, encodeAapiRequestHead(0, "", "/a") + "zz"), "URI length"},
        {"aapi method", encodeFrame(0, 1, encodeAapiRequestHead(7, "", "/a")), "method 7"},
        {"aapi response to nothing", encodeFrame(1, 9, encodeAapiResponseHead(200)), "no request"},
        {"relay never opened", encodeFrame(9, 4, be16(200) + be16(0)), "no relay"},
        {"message inside a message", cut.substr(0, 30) + encodeFrame(6, 1, "") + cut.substr(30),
         ""},
        {"hang-up inside a message", encodeFrame(6, 1, "abc").substr(0, 7), "inside a message"},
    };
    for (const Case& c : cases) {
        // A connection for each case, so v[0] can't come from an earlier one.
        BareClient client(portal.port());
        auto conn = portal.awaitConnection();
        ASSERT_TRUE(conn) << c.name;
        client.write(c.bytes);
        // The bytes written go out before TCP ends, so the portal can read them first. Ending is
        // part of the test too: the last case stops after the 6 header bytes and one of three
        // payload bytes.
        client.hangUp();
        // Waiting for the close lets the reader finish with the bytes before its violations are
        // fetched.
        ASSERT_TRUE(conn->awaitClosed()) << c.name;
        std::vector<std::string> v = conn->violations();
        ASSERT_FALSE(v.empty()) << c.name;
        EXPECT_NE(v[0].find(c.violation), std::string::npos) << c.name << ": " << v[0];
    }
}

}  // namespace

namespace {

// False only when the file can't be opened, and out is then left as it was. A read error ends the
// loop like the end of the file.
bool readFile(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

// A connection to the port written in a file of the program; -1 when none.
int connectToPort(const std::string& portFileText) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // atoi stops at the line end that the port file has behind the number, so the text can be
    // passed as it was read.
    a.sin_port = htons(static_cast<uint16_t>(atoi(portFileText.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The program on its own: state in a folder, a certificate the daemon can
// trust, the port in a file, a transcript, and a clean end on SIGTERM.
TEST(PortalProgram, RunsOnItsOwnWithItsStateInAFolder) {
    TempDir dir("testportal");
    std::string state = dir.file("state");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The pipe's ends are close-on-exec, but the copy made by dup2 is not, so the program gets
        // the pipe as its standard output and neither of the original ends.
        dup2(out[1], 1);
        execl(buildpaths::testPortal(), buildpaths::testPortal(), "--state", state.c_str(), nullptr);
        // Reached only when execl fails. _exit leaves without running the exit handlers and
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // With the write end still open here, the loop below would not see the end of the pipe if the
    // program died early, and would wait out its ten seconds.
    close(out[1]);
    // It says where it listens once it does.
    std::string said;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
        said += c;
    close(out[0]);
    std::string port;
    // Read only after the line has come, so the program must write the port file before it says
    // that it listens.
    ASSERT_TRUE(readFile(state + "/port", port)) << said;
    EXPECT_NE(said.find("listening on 127.0.0.1:" + port.substr(0, port.size() - 1)), std::string::npos);

    // The certificate verifies against the CA in the folder, for its name.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (state + "/trustedCAs.pem").c_str(), nullptr), 1);
    // Makes SSL_connect fail on a certificate that the CA didn't sign. Together with
    // SSL_set1_host, which has to come before the handshake, it also fails on another name.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = connectToPort(port);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "portal.zylor.test");
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string request = encodeFrame(4, 1, syncRequestHeaderPayload()) +
                          encodeFrame(6, 1, tlvElement(90, "")) + encodeFrame(6, 1, "");
    SSL_write(ssl, request.data(), request.size());
    std::string inbound;
    char buf[4096];
    Frame f;
    std::string body;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        inbound.append(buf, n);
        while (takeFrame(inbound, f)) {
            if (f.type == 7 && f.payload.empty()) ended = true;
            else if (f.type == 7) body += f.payload;
        }
    }
    EXPECT_TRUE(ended);
    // An empty request of type 90 is still answered as a whole reply, with code 1000 in an error
    // element.
    EXPECT_EQ(body, tlvErrorElement(90, 1000, "no folder id"));
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);

    kill(pid, SIGTERM);
    int status = 0;
    // Once this returns the program has ended, so its transcript is complete and the port file
    // must be gone. The check below tells a normal exit with 0 from death by the signal.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string transcript;
    ASSERT_TRUE(readFile(state + "/transcript.log", transcript));
    // "<-" marks what the device sent and "->" what the portal sent.
    EXPECT_NE(transcript.find("<- sync request header type=4 seq=1 len=20"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("-> sync reply header type=5 seq=1 len=4"), std::string::npos);
    EXPECT_EQ(access((state + "/port").c_str(), F_OK), -1);  // gone with the program
}

// The relay front of the program: a remote user is relayed to the device
// logged in last, and closed at once while there is none; a port that can't
// be one is refused.
TEST(PortalProgram, RelayFrontClosesUsersWhileNoDeviceIsLoggedIn) {
    TempDir dir("testportal");
    {
        portalprogram::Program program(dir.file("state"), {"--relay-front", "0"}, buildpaths::testPortal());
        ASSERT_NE(program.port(), 0);
        std::string port;
        ASSERT_TRUE(readFile(dir.file("state") + "/relay-port", port));
        int fd = connectToPort(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        // The relay front may have closed the connection already. MSG_NOSIGNAL keeps that from
        // killing the test by SIGPIPE, and the result is ignored for the same reason.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        char c;
        // Either end will do: 0 for an orderly close, or -1 for a reset, which TCP may send when a
        // socket is closed with unread bytes.
        EXPECT_LE(recv(fd, &c, 1, 0), 0);
        close(fd);
        int status = program.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(access((dir.file("state") + "/relay-port").c_str(), F_OK), -1);
    }
    // The nearest values outside 0 to 65535. The program must exit with 2 without listening, which
    // shows as port 0.
    for (const char* bad : {"-1", "65536"}) {
        portalprogram::Program program(dir.file("bad"), {"--relay-front", bad}, buildpaths::testPortal());
        EXPECT_EQ(program.port(), 0) << bad;
        int status = program.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << " " << status;
    }
}

// A folder key that is not 64 hex digits is refused with the usage, never
// taken in part nor ended by an exception.
TEST(PortalProgram, AFolderKeyThatIsNotHexIsRefused) {
    TempDir dir("testportal");
    const std::string hex(64, 'a');
    // All but the last are 64 characters long, so a check of the length alone would pass them. A
    // number parser such as std::stoi would take "+f" and " f" as 15 and "0x" as 0. The last key
    // has 63 good digits.
    for (const std::string& key : {std::string(64, 'z'), "+f" + hex.substr(2), " f" + hex.substr(2),
                                   hex.substr(2) + "0x", hex.substr(1)}) {
        portalprogram::Program program(dir.file("bad"), {"--folder", "f:" + key + ":compress"},
                                       buildpaths::testPortal());
        EXPECT_EQ(program.port(), 0) << key;
        int status = program.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << key << " " << status;
    }
}

}  // namespace
