#pragma once

// A stand-in for the portal: a TLS server on loopback that speaks ZYTP, TLV
// bodies, AAPI over ZYTP (serving the device's requests and sending its own)
// and the tunnel messages. It checks every message the device sends, keeps
// a transcript of both directions, and is scripted by its user: answer,
// hold and answer later, interleave, fail with an error block, or drop.
//
// Thread safety: every public operation may be called from any thread.
// Handlers run on the connection's reader thread.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testportal/Wire.h"

namespace testportal {

struct TranscriptEntry {
    bool fromDevice;
    Frame frame;
};

// A whole synchronous request of the device.
struct SyncRequest {
    uint16_t seq = 0;
    std::string body;  // the payloads of its body messages
    int tag = -1;      // its element, when the body is one
    std::string content;
};

// A reply body too long to hold in memory, read in pieces as it goes out.
class SpooledBody {
public:
    virtual ~SpooledBody() = default;
    virtual size_t size() const = 0;
    // n bytes from at; false when they can't be read.
    virtual bool read(size_t at, size_t n, std::string& out) const = 0;
};

// What the portal does with a synchronous request.
struct SyncAnswer {
    enum Kind { REPLY, ERROR, HOLD, DROP, CUT, OVERSIZED, TRICKLE };
    Kind kind = HOLD;
    std::string body;  // REPLY: the reply body, unless spooled
    std::shared_ptr<const SpooledBody> spooled;
    int16_t code = 0;  // ERROR: the error block
    std::string text;
    size_t bytes = 0;  // OVERSIZED: the length of the reply body
    int everyMs = 0;   // TRICKLE: the pause between the pieces

    static SyncAnswer reply(std::string body);
    static SyncAnswer reply(std::shared_ptr<const SpooledBody> body);
    // REPLY: the body, read back when spooled ("" when that fails).
    std::string wholeBody() const;
    static SyncAnswer error(int16_t code, std::string text);
    // Kept for awaitSyncRequest; the test answers it later.
    static SyncAnswer hold();
    // The connection is dropped without a TLS close.
    static SyncAnswer drop();
    // The reply to body starts, and the connection drops in its middle.
    static SyncAnswer cut(std::string body);
    // A reply body of at least bytes filler bytes, streamed as it goes and
    // never held whole, then ended as a reply ends.
    static SyncAnswer oversized(size_t bytes);
    // The reply to body in kTricklePieces pieces of its bytes on the wire,
    // everyMs apart, as from a slow link that never stands still.
    static SyncAnswer trickle(std::string body, int everyMs);
    static const size_t kTricklePieces = 10;
};
using SyncHandler = std::function<SyncAnswer(const SyncRequest&)>;

// A whole AAPI request of the device, or the device's whole response.
struct AapiRequest {
    uint16_t seq = 0;
    uint8_t method = 0;
    std::string session;
    std::string uri;
    std::string body;
};
struct AapiResponse {
    uint16_t code = 0;
    std::string body;
};
struct AapiAnswer {
    bool hold = true;
    uint16_t code = 200;
    std::string body;
    static AapiAnswer respond(uint16_t code, std::string body);
    static AapiAnswer later();
};
using AapiHandler = std::function<AapiAnswer(const AapiRequest&)>;

// What the device sent back on one relay connection.
struct RelayResponse {
    bool started = false;
    std::string data;
    bool ended = false;
};

// Sends what the calling connection's reader thread has gathered to send
// together; a handler calls it before it waits, so the answers before it
// are not held up too. Nothing on any other thread.
void sendGathered();

// One accepted connection.
class PortalConnection {
public:
    using LogSink = std::function<void(const std::string&)>;

    // The handlers are in place before the connection's thread starts: a
    // request that came before them would be held for ever.
    PortalConnection(SSL_CTX* ctx, int fd, int id, LogSink log, SyncHandler sync = nullptr,
                     AapiHandler aapi = nullptr);
    ~PortalConnection();
    PortalConnection(const PortalConnection&) = delete;
    PortalConnection& operator=(const PortalConnection&) = delete;

    int id() const { return mId; }
    void setSyncHandler(SyncHandler h);
    void setAapiHandler(AapiHandler h);
    // Largest reply body message the portal sends (at most 65535).
    void setReplyPiece(size_t bytes);
    // The handler's replies to sync requests go out ms after the request
    // ended, as from a far portal: the requests behind are read and
    // answered meanwhile. 0: at once.
    void setReplyDelay(int ms);
    // Runs before any bytes go out and whenever the reader has nothing more
    // to read: the handlers' work is made lasting before it is answered.
    // false: it could not be; nothing gathered goes out and the connection
    // is dropped, so the device tries again as after any broken link.
    using BeforeSend = std::function<bool()>;
    void setBeforeSend(BeforeSend f);
    // Runs after each read that brought bytes, before the requests in them
    // are handled.
    void setBeforeHandling(std::function<void()> f);
    // false: the frames are not kept for transcript() and awaitFromDevice
    // (a long-running portal would grow by every frame); the log sink still
    // hears of them.
    void setKeepTranscript(bool keep);

    // ---- Waiting (each at most ms) ----
    bool awaitHandshake(int ms = 5000);
    bool awaitSyncRequest(SyncRequest& out, int ms = 5000);
    bool awaitAapiRequest(AapiRequest& out, int ms = 5000);
    bool awaitAapiResponse(uint16_t seq, AapiResponse& out, int ms = 5000);
    bool awaitRelayEnd(uint16_t relay, RelayResponse& out, int ms = 5000);
    // The device closed or the connection failed.
    bool awaitClosed(int ms = 5000);
    // Some message from the device satisfies pred.
    bool awaitFromDevice(const std::function<bool(const Frame&)>& pred, int ms = 5000);

    // ---- Acting ----
    void reply(uint16_t seq, const std::string& body);
    // False when the body could not be read: the connection is dropped.
    bool reply(uint16_t seq, const SpooledBody& body);
    void replyError(uint16_t seq, int tag, int16_t code, const std::string& text);
    // Replies whose header and body messages alternate on the wire.
    void replyInterleaved(const std::vector<std::pair<uint16_t, std::string>>& replies);
    // One message, as given, checked by nothing.
    void send(uint16_t type, uint16_t seq, const std::string& payload);
    // Any bytes on the TLS stream.
    void sendRaw(const std::string& bytes);
    // A request of the portal's to the device's AAPI server; its number.
    uint16_t aapiRequest(uint8_t method, const std::string& uri, const std::string& body,
                         const std::string& session16 = std::string(16, '\0'));
    void aapiRespond(uint16_t seq, uint16_t code, const std::string& body);
    void openRelay(uint16_t relay);
    // The response bytes of relay go to sink as they arrive (on the reader
    // thread, which waits while the sink does) instead of being kept; end is
    // true once, with no bytes. Set before the relay opens.
    using RelaySink = std::function<void(const std::string& bytes, bool end)>;
    void setRelaySink(uint16_t relay, RelaySink sink);
    void relayData(uint16_t relay, const std::string& bytes);  // empty: the end
    // Closes TCP without a TLS close.
    void drop();
    // A TLS close, then TCP.
    void close();

    std::vector<TranscriptEntry> transcript();
    std::vector<std::string> violations();

private:
    void run();
    bool handshake();
    void readLoop();
    void onFrame(const Frame& f);
    void violation(const std::string& what);
    // False once the connection is gone.
    bool writeBytes(const std::string& bytes);
    // false when the connection was dropped for it.
    bool beforeSend();
    // Runs hook, a member set under mLock.
    void callHook(const std::function<void()>& hook);
    // Under mWriteLock. The reader thread, while it answers what one read
    // brought, gathers its bytes and sends them together when nothing more
    // has come (or a record's worth is gathered); any other writer sends
    // what was gathered first.
    void emitLocked(const std::string& bytes);
    void flushGatheredLocked();
    // Reader thread: sends what it gathered, if anything.
    void flushGathered();
    friend void sendGathered();
    // Reader thread: the delayed replies now due go out; the milliseconds
    // until the next one is due, at most the poll interval.
    int sendDueReplies();
    void streamReply(uint16_t seq, size_t bytes);
    void record(bool fromDevice, const Frame& f);
    void sendFrame(uint16_t type, uint16_t seq, const std::string& payload);
    void sendFramesLocked(const std::vector<Frame>& frames);
    std::vector<Frame> replyFrames(uint16_t seq, const std::string& body);
    // The reply of size bytes, each frame's piece from piece(at, n); false
    // when one is null.
    bool replyPieces(uint16_t seq, size_t size, const std::function<const char*(size_t at, size_t n)>& piece);
    void answerReply(uint16_t seq, const std::string& body, const std::shared_ptr<const SpooledBody>& spooled);
    void finishSync(uint16_t seq, std::string body);
    void finishAapi(uint16_t seq);
    void answerSync(const SyncRequest& r, const SyncAnswer& a);
    template <class P>
    bool waitFor(int ms, P pred);

    SSL* mSSL;
    int mFd;
    int mId;
    LogSink mLog;
    std::mutex mSSLLock;    // every call on mSSL
    std::mutex mWriteLock;  // one whole group of frames at a time, and mGathered
    std::string mGathered;
    std::atomic<bool> mHasGathered{false};  // set by the reader, cleared with mGathered
    // A reply held back by the reply delay; the reader thread's alone.
    struct DelayedReply {
        std::chrono::steady_clock::time_point due;
        uint16_t seq;
        std::string body;
        std::shared_ptr<const SpooledBody> spooled;
    };
    std::deque<DelayedReply> mDelayed;

    std::mutex mLock;  // everything below
    std::condition_variable mCond;
    bool mStop = false;
    bool mHandshaken = false;
    bool mClosed = false;
    SyncHandler mSyncHandler;
    AapiHandler mAapiHandler;
    size_t mReplyPiece = 16384;
    int mReplyDelayMs = 0;
    BeforeSend mBeforeSend;
    std::function<void()> mBeforeHandling;
    bool mKeepTranscript = true;
    std::vector<TranscriptEntry> mTranscript;
    std::vector<std::string> mViolations;
    std::map<uint16_t, std::string> mSyncOpen;  // header seen, body so far
    std::set<uint16_t> mSyncUnanswered;         // ended, no reply yet
    std::deque<SyncRequest> mHeldSync;
    std::map<uint16_t, AapiRequest> mDeviceAapiOpen;
    std::set<uint16_t> mDeviceAapiUnanswered;
    std::deque<AapiRequest> mHeldAapi;
    struct PortalRequest {
        bool headerSeen = false;
        bool done = false;
        AapiResponse response;
    };
    std::map<uint16_t, PortalRequest> mPortalAapi;
    uint16_t mNextAapiSeq = 1;
    std::map<uint16_t, RelayResponse> mRelays;
    std::map<uint16_t, RelaySink> mRelaySinks;

    std::thread mThread;
};

class TestPortal {
public:
    // pemFile: the server's certificate chain and key. port 0: any.
    explicit TestPortal(const std::string& pemFile, uint16_t port = 0,
                        const std::string& address = "127.0.0.1");
    ~TestPortal();
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    uint16_t port() const { return mPort; }
    // For connections made from now on.
    void setSyncHandler(SyncHandler h);
    void setAapiHandler(AapiHandler h);
    // Lines of the transcript and of every violation, as they happen.
    void setLogSink(PortalConnection::LogSink sink);
    // Connections made from now on are closed at once (a portal that
    // refuses them); those made before stay.
    void setRefuseNew(bool refuse);
    // For connections made from now on (PortalConnection's setters).
    void setReplyDelay(int ms);
    void setBeforeSend(PortalConnection::BeforeSend f);
    void setBeforeHandling(std::function<void()> f);
    void setKeepTranscript(bool keep);

    // The next connection not yet handed out, once its handshake is done.
    std::shared_ptr<PortalConnection> awaitConnection(int ms = 5000);
    // The connection whose handler runs on the calling thread; null on any
    // other thread.
    std::shared_ptr<PortalConnection> callerConnection();
    // Of every connection so far.
    std::vector<std::string> violations();

private:
    void acceptLoop();

    SSL_CTX* mCtx;
    int mListen = -1;
    uint16_t mPort = 0;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mStop = false;
    bool mRefuseNew = false;
    int mReplyDelayMs = 0;
    PortalConnection::BeforeSend mBeforeSend;
    std::function<void()> mBeforeHandling;
    bool mKeepTranscript = true;
    SyncHandler mSyncHandler;
    AapiHandler mAapiHandler;
    PortalConnection::LogSink mLog;
    std::vector<std::shared_ptr<PortalConnection>> mAll;
    std::deque<std::shared_ptr<PortalConnection>> mFresh;
    int mNextId = 1;
    std::thread mAcceptor;
};

}  // namespace testportal
