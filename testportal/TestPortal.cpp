/*
 * Plays the portal's side of a framed protocol over TLS, so that a test can answer a device and
 * inspect what it sent. TestPortal accepts sockets on one thread and gives each to a
 * PortalConnection, whose reader thread does the handshake, cuts the input into frames, checks
 * them against the open exchanges and calls a handler once a request is complete. Answers leave
 * from that thread, at once or delayed, or from a test thread that took a held request with an
 * await call. mWriteLock is taken before mLock or mSSLLock, and the request handlers run with none
 * of them held.
 */
#include "testportal/TestPortal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testportal {

namespace {

const int kPollMs = 50;             // how often a waiting thread looks at its stop flag
const int kHandshakeSeconds = 10;
const int kWriteSeconds = 30;       // a device that reads nothing for this long is given up
// 65534 bytes: onFrame reports longer tunnel data from the device as a violation, and relayData
// cuts what it sends at the same bound.
const size_t kMaxTunnelData = 0xFFFE;
const size_t kGatherBytes = 16384;  // a TLS record's worth

// The connection whose reader thread is answering what one read brought.
thread_local PortalConnection* tGathering = nullptr;
// The connection whose reader thread this is.
thread_local PortalConnection* tReading = nullptr;

std::string describe(bool fromDevice, const Frame& f) {
    return std::string(fromDevice ? "<- " : "-> ") + typeName(f.type) + " type=" +
           std::to_string(f.type) + " seq=" + std::to_string(f.seq) +
           " len=" + std::to_string(f.payload.size());
}

// body cut into pieces of at most piece bytes (none for an empty body).
std::vector<std::string> pieces(const std::string& body, size_t piece) {
    std::vector<std::string> out;
    for (size_t at = 0; at < body.size(); at += piece) out.push_back(body.substr(at, piece));
    return out;
}

}  // namespace

SyncAnswer SyncAnswer::reply(std::string body) {
    SyncAnswer a;
    a.kind = REPLY;
    a.body = std::move(body);
    return a;
}

SyncAnswer SyncAnswer::reply(std::shared_ptr<const SpooledBody> body) {
    SyncAnswer a;
    a.kind = REPLY;
    a.spooled = std::move(body);
    return a;
}

// A spooled body is read whole into memory here; one that can't be read gives an empty string, the
// same as an empty body.
std::string SyncAnswer::wholeBody() const {
    std::string whole;
    if (!spooled) return body;
    return spooled->read(0, spooled->size(), whole) ? whole : std::string();
}

SyncAnswer SyncAnswer::error(int16_t code, std::string text) {
    SyncAnswer a;
    a.kind = ERROR;
    a.code = code;
    a.text = std::move(text);
    return a;
}

// Holding is what a default-made answer stands for, so a change of the defaults changes what this
// returns.
SyncAnswer SyncAnswer::hold() { return SyncAnswer(); }

SyncAnswer SyncAnswer::drop() {
    SyncAnswer a;
    a.kind = DROP;
    return a;
}

SyncAnswer SyncAnswer::cut(std::string body) {
    SyncAnswer a;
    a.kind = CUT;
    a.body = std::move(body);
    return a;
}

SyncAnswer SyncAnswer::oversized(size_t bytes) {
    SyncAnswer a;
    a.kind = OVERSIZED;
    a.bytes = bytes;
    return a;
}

SyncAnswer SyncAnswer::trickle(std::string body, int everyMs) {
    SyncAnswer a;
    a.kind = TRICKLE;
    a.body = std::move(body);
    a.everyMs = everyMs;
    return a;
}

AapiAnswer AapiAnswer::respond(uint16_t code, std::string body) {
    AapiAnswer a;
    a.hold = false;
    a.code = code;
    a.body = std::move(body);
    return a;
}

AapiAnswer AapiAnswer::later() { return AapiAnswer(); }

// Works through the thread-local tGathering, so it has an effect only on a reader thread while
// that thread handles what a read brought or sends due replies. On other threads it does nothing.
void sendGathered() {
    PortalConnection* c = tGathering;
    if (c != nullptr) c->flushGathered();
}

// ---- PortalConnection ----

PortalConnection::PortalConnection(SSL_CTX* ctx, int fd, int id, LogSink log, SyncHandler sync,
                                   AapiHandler aapi)
    : mSSL(SSL_new(ctx)), mFd(fd), mId(id), mLog(std::move(log)) {
    mSyncHandler = std::move(sync);
    mAapiHandler = std::move(aapi);
    if (!mSSL) throw std::runtime_error("test portal: SSL_new");
    // Non-blocking, so that SSL_read and SSL_write return instead of waiting with mSSLLock held.
    // The threads wait in poll(), outside that lock, and reading and writing can take turns.
    fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(mSSL, mFd);
    // Records are read as many as have come, not a header and a body each.
    SSL_set_read_ahead(mSSL, 1);
    // Started last, because run() uses the SSL object and the handlers at once. The throw above
    // also has to come before it: leaving the constructor with a joinable thread would end the
    // program.
    mThread = std::thread([this] { run(); });
}

PortalConnection::~PortalConnection() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
    }
    // Wakes a reader waiting in poll() and makes a blocked write fail, so the join need not wait
    // for a timeout. The SSL object and the descriptor are released after the join, as the reader
    // uses both.
    shutdown(mFd, SHUT_RDWR);
    if (mThread.joinable()) mThread.join();
    SSL_free(mSSL);
    ::close(mFd);
}

void PortalConnection::setSyncHandler(SyncHandler h) {
    std::lock_guard<std::mutex> lock(mLock);
    mSyncHandler = std::move(h);
}

void PortalConnection::setAapiHandler(AapiHandler h) {
    std::lock_guard<std::mutex> lock(mLock);
    mAapiHandler = std::move(h);
}

void PortalConnection::setBeforeSend(BeforeSend f) {
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeSend = std::move(f);
}

void PortalConnection::setBeforeHandling(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeHandling = std::move(f);
}

void PortalConnection::callHook(const std::function<void()>& hook) {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Copied under the lock and called without it, so the hook may call methods that take
        // mLock, and a setter may replace it while the old one runs.
        f = hook;
    }
    if (f) f();
}

// Asks the hook whether what was answered may go out; no hook counts as yes. writeBytes asks
// before each write, and the reader also asks whenever it runs out of input. On a no the socket is
// shut down, which ends the reader's loop too.
bool PortalConnection::beforeSend() {
    BeforeSend f;
    {
        std::lock_guard<std::mutex> lock(mLock);
        f = mBeforeSend;
    }
    if (!f || f()) return true;
    // What was answered did not last: no answer of it may go out.
    shutdown(mFd, SHUT_RDWR);
    return false;
}

void PortalConnection::setReplyPiece(size_t bytes) {
    std::lock_guard<std::mutex> lock(mLock);
    // At least 1, because a piece of 0 would keep the loops that cut a body from advancing, and at
    // most what one frame carries.
    mReplyPiece = std::max<size_t>(1, std::min(bytes, kMaxFramePayload));
}

void PortalConnection::setReplyDelay(int ms) {
    std::lock_guard<std::mutex> lock(mLock);
    mReplyDelayMs = std::max(0, ms);
}

void PortalConnection::setKeepTranscript(bool keep) {
    std::lock_guard<std::mutex> lock(mLock);
    // With this off no more frames are added, so awaitFromDevice can match only those kept
    // earlier.
    mKeepTranscript = keep;
}

// The reader thread's whole life. mClosed is set on both ways out, after a failed handshake as
// after the read loop, so waiters on either condition are woken instead of sitting out their time.
void PortalConnection::run() {
    tReading = this;
    bool ok = handshake();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mHandshaken = ok;
        mCond.notify_all();
    }
    if (ok) readLoop();
    std::lock_guard<std::mutex> lock(mLock);
    mClosed = true;
    mCond.notify_all();
}

// Calls SSL_accept again each time the socket becomes ready. Each poll() lasts 50 ms at most, so
// that mStop and the ten second limit are noticed even when the device sends nothing.
bool PortalConnection::handshake() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSeconds);
    while (std::chrono::steady_clock::now() < until) {
        int rc, err;
        {
            std::lock_guard<std::mutex> lock(mSSLLock);
            rc = SSL_accept(mSSL);
            err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(mSSL, rc);
            // SSL_get_error also looks at the thread's OpenSSL error queue. An entry left behind
            // would make a later harmless result look like a failure, so the queue is emptied
            // after each call.
            ERR_clear_error();
        }
        if (rc == 1) return true;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStop) return false;
        }
        pollfd p = {mFd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, kPollMs);
    }
    return false;
}

// Reads as long as bytes are waiting and handles the complete frames after each read. Answers made
// meanwhile are gathered and go out when the input runs dry, so a burst of requests gets its
// answers in few TLS records. An incomplete frame stays in inbound for the next read; if the
// connection ends with such a rest, that is a violation.
void PortalConnection::readLoop() {
    std::string inbound;
    char buf[16384];
    for (;;) {
        int wait = kPollMs;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStop) break;
        }
        int n, err;
        {
            std::lock_guard<std::mutex> lock(mSSLLock);
            n = SSL_read(mSSL, buf, sizeof(buf));
            err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(mSSL, n);
            ERR_clear_error();
            if (err == SSL_ERROR_ZERO_RETURN) SSL_shutdown(mSSL);  // answer the device's close
        }
        if (n > 0) {
            callHook(mBeforeHandling);
            inbound.append(buf, n);
            Frame f;
            size_t at = 0;
            // Set only around the handling: while it points here, emitLocked on this thread
            // collects bytes instead of writing them.
            tGathering = this;
            while (takeFrameAt(inbound, at, f)) onFrame(f);
            tGathering = nullptr;
            // Erased once for all the frames taken, as erasing after each would move the rest of
            // the buffer every time.
            inbound.erase(0, at);
            // While the device keeps sending, the loop doesn't reach the idle branch below, so
            // delayed replies that have come due are sent from here as well.
            if (!mDelayed.empty() && mDelayed.front().due <= std::chrono::steady_clock::now()) {
                sendDueReplies();
                flushGathered();
            }
            continue;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // Nothing more has come: the answers gathered go out together.
            wait = sendDueReplies();
            flushGathered();
            // Also what was answered later or not at all is made lasting.
            beforeSend();
            pollfd p = {mFd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            poll(&p, 1, wait);
            continue;
        }
        break;  // closed or failed
    }
    {
        std::lock_guard<std::mutex> w(mWriteLock);
        flushGatheredLocked();
    }
    if (!inbound.empty())
        violation("the connection ended inside a message (" + std::to_string(inbound.size()) +
                  " bytes of it)");
}

// Takes mLock itself, so it must not be called with that lock held. The connection goes on after a
// violation; it is only noted for violations() and the log.
void PortalConnection::violation(const std::string& what) {
    std::string line = "conn " + std::to_string(mId) + " VIOLATION: " + what;
    std::lock_guard<std::mutex> lock(mLock);
    mViolations.push_back(what);
    if (mLog) mLog(line);
    mCond.notify_all();
}

void PortalConnection::record(bool fromDevice, const Frame& f) {
    // Under mLock.
    if (mKeepTranscript) mTranscript.push_back({fromDevice, f});
    // The sink runs under mLock: one that calls a connection method taking that lock would block
    // forever.
    if (mLog) mLog("conn " + std::to_string(mId) + " " + describe(fromDevice, f));
}

// Checks one frame against the state of its exchange and updates that state under mLock, keeping
// the outcome in locals. Violations, relay sinks and handlers follow after the lock is released,
// because they take it again or run code from outside. At most one problem is reported for a
// frame, and a bad frame changes no exchange.
void PortalConnection::onFrame(const Frame& f) {
    std::string problem;
    bool syncDone = false, aapiDone = false;
    std::string syncBody;
    RelaySink sink;
    {
        std::lock_guard<std::mutex> lock(mLock);
        record(true, f);
        const std::string at = " (seq " + std::to_string(f.seq) + ")";
        switch (f.type) {
            case type::SyncRequestHeader:
                // A number is in mSyncOpen while its body arrives, then in mSyncUnanswered until a
                // reply is made, and may be opened again after that. For example a header with seq
                // 5, bodies "ab" and "cd" and then an empty body give one request with the body
                // "abcd".
                if (f.payload != syncRequestHeaderPayload())
                    problem = "sync request header with another payload" + at;
                else if (mSyncOpen.count(f.seq) || mSyncUnanswered.count(f.seq))
                    problem = "sync request opened while one with its number is open" + at;
                else
                    mSyncOpen[f.seq];
                break;
            case type::SyncRequestBody: {
                auto it = mSyncOpen.find(f.seq);
                if (it == mSyncOpen.end()) {
                    problem = "sync request body for no open request" + at;
                } else if (f.payload.empty()) {
                    syncBody = std::move(it->second);
                    mSyncOpen.erase(it);
                    mSyncUnanswered.insert(f.seq);
                    syncDone = true;
                } else {
                    it->second += f.payload;
                }
                break;
            }
            case type::AapiRequestHeader: {
                AapiRequestHead head;
                std::string why;
                if (!decodeAapiRequestHead(f.payload, head, why))
                    problem = why + at;
                else if (mDeviceAapiOpen.count(f.seq) || mDeviceAapiUnanswered.count(f.seq))
                    problem = "AAPI request opened while one with its number is open" + at;
                else {
                    AapiRequest& r = mDeviceAapiOpen[f.seq];
                    r.seq = f.seq;
                    r.method = head.method;
                    r.session = head.session;
                    r.uri = head.uri;
                }
                break;
            }
            case type::AapiRequestBody: {
                auto it = mDeviceAapiOpen.find(f.seq);
                if (it == mDeviceAapiOpen.end())
                    problem = "AAPI request body for no open request" + at;
                else if (f.payload.size() > kMaxPduPayload)
                    problem = "AAPI PDU of 65535 bytes" + at;
                else if (f.payload.empty()) {
                    // Unlike a sync request, the finished one stays in mDeviceAapiOpen, with its
                    // method, session and URI, until finishAapi takes it out.
                    mDeviceAapiUnanswered.insert(f.seq);
                    aapiDone = true;
                } else
                    it->second.body += f.payload;
                break;
            }
            case type::AapiResponseHeader: {
                auto it = mPortalAapi.find(f.seq);
                uint16_t code;
                std::string why;
                // The portal's own requests go through header, body and done, in that order. A
                // done entry stays in the map for awaitAapiResponse, so a second header or more
                // body for it is a violation.
                if (it == mPortalAapi.end() || it->second.headerSeen || it->second.done)
                    problem = "AAPI response header for no request of the portal's awaiting one" + at;
                else if (!decodeAapiResponseHead(f.payload, code, why))
                    problem = why + at;
                else {
                    it->second.headerSeen = true;
                    it->second.response.code = code;
                }
                break;
            }
            case type::AapiResponseBody: {
                auto it = mPortalAapi.find(f.seq);
                if (it == mPortalAapi.end() || !it->second.headerSeen || it->second.done)
                    problem = "AAPI response body without its header" + at;
                else if (f.payload.size() > kMaxPduPayload)
                    problem = "AAPI PDU of 65535 bytes" + at;
                else if (f.payload.empty())
                    it->second.done = true;
                else
                    it->second.response.body += f.payload;
                break;
            }
            case type::TunnelResponseStart: {
                auto it = mRelays.find(f.seq);
                if (it == mRelays.end() || it->second.started || it->second.ended)
                    problem = "tunnel response start for no relay awaiting it" + at;
                else if (f.payload != be16(200) + be16(0))
                    problem = "tunnel response start with another payload" + at;
                else
                    it->second.started = true;
                break;
            }
            case type::TunnelResponseData: {
                auto it = mRelays.find(f.seq);
                if (it == mRelays.end() || !it->second.started || it->second.ended)
                    problem = "tunnel response data for no started relay" + at;
                else if (f.payload.size() > kMaxTunnelData)
                    problem = "tunnel response data of 65535 bytes" + at;
                else {
                    auto streamed = mRelaySinks.find(f.seq);
                    // Copied here and called after the lock is released. Data given to a sink is
                    // not added to the relay's own data, but the empty frame still sets ended, so
                    // awaitRelayEnd works with a sink as well.
                    if (streamed != mRelaySinks.end()) sink = streamed->second;
                    if (f.payload.empty()) it->second.ended = true;
                    else if (!sink) it->second.data += f.payload;
                }
                break;
            }
            default:
                problem = std::string("message of type ") + std::to_string(f.type) + " (" +
                          typeName(f.type) + "), which the device never sends" + at;
        }
        // Wakes the waiters for each frame, since any of them may change what an await method
        // looks for.
        mCond.notify_all();
    }
    if (!problem.empty()) violation(problem);
    if (sink) sink(f.payload, f.payload.empty());
    if (syncDone) finishSync(f.seq, std::move(syncBody));
    if (aapiDone) finishAapi(f.seq);
}

void PortalConnection::finishSync(uint16_t seq, std::string body) {
    SyncRequest r;
    r.seq = seq;
    r.body = std::move(body);
    std::string why;
    if (!parseTlvBody(r.body, r.tag, r.content, why)) {
        // A request that can't be parsed still reaches the handler, marked with tag -1. If it is
        // answered with an error, answerSync puts 0 in place of that tag.
        r.tag = -1;
        violation("sync request " + std::to_string(seq) + ": " + why);
    }
    SyncHandler handler;
    {
        std::lock_guard<std::mutex> lock(mLock);
        handler = mSyncHandler;
    }
    // With no handler set the request is held, and a test fetches it with awaitSyncRequest.
    answerSync(r, handler ? handler(r) : SyncAnswer::hold());
}

// Carries out what the handler chose, on the reader thread. Only replies and errors are subject to
// the delay; the other kinds act at once, even when earlier replies still wait in mDelayed.
void PortalConnection::answerSync(const SyncRequest& r, const SyncAnswer& a) {
    int delay;
    {
        std::lock_guard<std::mutex> lock(mLock);
        delay = mReplyDelayMs;
    }
    if (delay > 0 && (a.kind == SyncAnswer::REPLY || a.kind == SyncAnswer::ERROR)) {
        // One delay for all: the queue stays in the order of the requests.
        mDelayed.push_back(DelayedReply{
            std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), r.seq,
            a.kind == SyncAnswer::REPLY ? a.body : tlvErrorElement(r.tag < 0 ? 0 : r.tag, a.code, a.text),
            a.spooled});
        return;
    }
    switch (a.kind) {
        case SyncAnswer::REPLY:
            answerReply(r.seq, a.body, a.spooled);
            return;
        case SyncAnswer::ERROR:
            replyError(r.seq, r.tag < 0 ? 0 : r.tag, a.code, a.text);
            return;
        case SyncAnswer::DROP:
            drop();
            return;
        case SyncAnswer::CUT: {
            // The header and the first half of the body go; the end never does.
            std::vector<Frame> frames = replyFrames(r.seq, a.body);
            // A body of three pieces makes five frames with the header and the empty end; 5 / 2 =
            // 2 keeps the header and the first piece. An empty body makes two frames, of which the
            // header stays.
            frames.resize(std::max<size_t>(1, frames.size() / 2));
            {
                std::lock_guard<std::mutex> w(mWriteLock);
                sendFramesLocked(frames);
                flushGatheredLocked();
            }
            drop();
            return;
        }
        case SyncAnswer::OVERSIZED:
            streamReply(r.seq, a.bytes);
            return;
        // Writes straight through writeBytes, as emitLocked would gather the pieces together
        // again. Earlier gathered answers are flushed first to keep the order. mWriteLock is held
        // to the end, so other writers wait for the last piece.
        case SyncAnswer::TRICKLE: {
            std::string bytes;
            std::lock_guard<std::mutex> w(mWriteLock);
            std::vector<Frame> frames = replyFrames(r.seq, a.body);
            {
                std::lock_guard<std::mutex> lock(mLock);
                for (const Frame& f : frames) {
                    record(false, f);
                    bytes += encodeFrame(f.type, f.seq, f.payload);
                }
            }
            flushGatheredLocked();
            // Rounded up, so there are at most kTricklePieces writes: with 10 of them, 95 bytes
            // would go as nine pieces of 10 and one of 5. The header and end frames keep bytes
            // from being empty, so piece is at least 1.
            const size_t piece = (bytes.size() + SyncAnswer::kTricklePieces - 1) / SyncAnswer::kTricklePieces;
            for (size_t at = 0; at < bytes.size(); at += piece) {
                // The link is slow, not the test: real time on purpose.
                if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.everyMs));
                if (!writeBytes(bytes.substr(at, piece))) return;
            }
            return;
        }
        case SyncAnswer::HOLD: {
            std::lock_guard<std::mutex> lock(mLock);
            // The number stays in mSyncUnanswered until a reply with it is made, so the device
            // can't open it again while the request is held.
            mHeldSync.push_back(r);
            mCond.notify_all();
            return;
        }
    }
}

// Called by onFrame right after it saw the end of the request. Entries are added and removed on
// the reader thread alone, so find() can't miss here. The reply delay doesn't apply to these
// answers.
void PortalConnection::finishAapi(uint16_t seq) {
    AapiRequest r;
    AapiHandler handler;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mDeviceAapiOpen.find(seq);
        r = std::move(it->second);
        mDeviceAapiOpen.erase(it);
        handler = mAapiHandler;
    }
    AapiAnswer a = handler ? handler(r) : AapiAnswer::later();
    if (!a.hold) {
        aapiRespond(seq, a.code, a.body);
        return;
    }
    std::lock_guard<std::mutex> lock(mLock);
    mHeldAapi.push_back(std::move(r));
    mCond.notify_all();
}

// ---- Writing ----

bool PortalConnection::writeBytes(const std::string& bytes) {
    if (!beforeSend()) return false;
    size_t at = 0;
    // The limit runs from the start of the call and is looked at only when SSL_write can't go on,
    // so a long write that keeps moving isn't cut off by it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWriteSeconds);
    while (at < bytes.size()) {
        int n, err;
        {
            std::lock_guard<std::mutex> lock(mSSLLock);
            // After a WANT result OpenSSL expects the same write again. That holds because at
            // moves only on success and the caller's mWriteLock keeps other writers out; the
            // reader may still call SSL_read in between.
            n = SSL_write(mSSL, bytes.data() + at, static_cast<int>(bytes.size() - at));
            err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(mSSL, n);
            ERR_clear_error();
        }
        if (n > 0) {
            at += n;
            continue;
        }
        if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) ||
            std::chrono::steady_clock::now() > until)
            return false;  // the connection is gone; the transcript shows what was meant
        pollfd p = {mFd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, kPollMs);
    }
    return true;
}

// The caller holds mWriteLock. The reader thread, while handling, only adds to mGathered, which
// goes out at 16384 bytes or when the input runs dry. Another thread writes at once but flushes
// the gathered bytes first, since those frames were recorded before its own.
void PortalConnection::emitLocked(const std::string& bytes) {
    if (tGathering == this) {
        mGathered += bytes;
        mHasGathered = true;
        if (mGathered.size() >= kGatherBytes) flushGatheredLocked();
        return;
    }
    flushGatheredLocked();
    writeBytes(bytes);
}

void PortalConnection::flushGatheredLocked() {
    if (mGathered.empty()) return;
    writeBytes(mGathered);
    // Cleared whether or not the write worked, as gathered bytes get no second try.
    mGathered.clear();
    mHasGathered = false;
}

void PortalConnection::flushGathered() {
    // The lock only when this reader gathered something: a writer blocked on
    // a device that reads nothing must not stop the reading as well.
    if (!mHasGathered) return;
    std::lock_guard<std::mutex> w(mWriteLock);
    flushGatheredLocked();
}

// Sends the delayed replies that are due and returns how many milliseconds the reader may wait in
// poll(). The queue is filled and emptied on the reader thread, so it needs no lock. The replies
// are gathered, and the caller has to flush them afterwards.
int PortalConnection::sendDueReplies() {
    auto now = std::chrono::steady_clock::now();
    tGathering = this;
    while (!mDelayed.empty() && mDelayed.front().due <= now) {
        answerReply(mDelayed.front().seq, mDelayed.front().body, mDelayed.front().spooled);
        mDelayed.pop_front();
    }
    tGathering = nullptr;
    if (mDelayed.empty()) return kPollMs;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(mDelayed.front().due - now).count();
    // The cast drops fractions, so 1 is added to keep poll() from waking just before the time:
    // 12.4 ms gives 13. A reply due in 200 ms gives 50, so that mStop is still noticed.
    return static_cast<int>(std::min<long long>(kPollMs, std::max<long long>(1, ms + 1)));
}

void PortalConnection::sendFramesLocked(const std::vector<Frame>& frames) {
    // Under mWriteLock: recorded in the order they go out.
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (const Frame& f : frames) {
            record(false, f);
            bytes += encodeFrame(f.type, f.seq, f.payload);
        }
    }
    emitLocked(bytes);
}

void PortalConnection::sendFrame(uint16_t type, uint16_t seq, const std::string& payload) {
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked({Frame{type, seq, payload}});
}

// Counts as answering the request: the number leaves mSyncUnanswered before anything is sent,
// because the device may use it again as soon as it sees the end. With pieces of 2 bytes, "abcde"
// gives a header, "ab", "cd", "e" and the empty end.
std::vector<Frame> PortalConnection::replyFrames(uint16_t seq, const std::string& body) {
    size_t piece;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSyncUnanswered.erase(seq);
        piece = mReplyPiece;
    }
    std::vector<Frame> frames{Frame{type::SyncReplyHeader, seq, be16(200) + be16(0)}};
    for (std::string& p : pieces(body, piece)) frames.push_back(Frame{type::SyncReplyBody, seq, p});
    frames.push_back(Frame{type::SyncReplyBody, seq, ""});
    return frames;
}

void PortalConnection::streamReply(uint16_t seq, size_t bytes) {
    size_t piece;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSyncUnanswered.erase(seq);
        piece = mReplyPiece;
    }
    // Encoded once and written again and again, so the memory used doesn't grow with the length of
    // the reply.
    const std::string frame = encodeFrame(type::SyncReplyBody, seq, std::string(piece, 'z'));
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked({Frame{type::SyncReplyHeader, seq, be16(200) + be16(0)}});
    // The body is neither held nor recorded: only its length is told.
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mLog)
            mLog("conn " + std::to_string(mId) + " -> " + std::to_string(bytes) + " reply bytes streamed seq=" +
                 std::to_string(seq));
    }
    // The loop below writes past mGathered, so the header has to leave first.
    flushGatheredLocked();
    // Whole pieces are sent: 100 bytes with a piece of 40 go as three frames, 120 bytes in all. If
    // a write fails, no end frame follows.
    for (size_t sent = 0; sent < bytes; sent += piece)
        if (!writeBytes(frame)) return;
    sendFramesLocked({Frame{type::SyncReplyBody, seq, ""}});
}

void PortalConnection::answerReply(uint16_t seq, const std::string& body,
                                   const std::shared_ptr<const SpooledBody>& spooled) {
    if (spooled)
        reply(seq, *spooled);
    else
        reply(seq, body);
}

void PortalConnection::reply(uint16_t seq, const std::string& body) {
    replyPieces(seq, body.size(), [&](size_t at, size_t) { return body.data() + at; });
}

bool PortalConnection::reply(uint16_t seq, const SpooledBody& body) {
    std::string piece;
    if (replyPieces(seq, body.size(),
                    [&](size_t at, size_t n) { return body.read(at, n, piece) ? piece.data() : nullptr; }))
        return true;
    // The header may have gone out already, so an error reply is no longer possible and the
    // connection is dropped. drop() takes mWriteLock, which replyPieces has released by now.
    drop();
    return false;
}

// Sends a reply whose body comes from a callback; the pointer it returns is used only until the
// next call, so one buffer can serve for all the pieces. mWriteLock is held from header to end,
// which keeps other threads' frames out of the reply. Returns false when the callback gives null.
bool PortalConnection::replyPieces(uint16_t seq, size_t size,
                                   const std::function<const char*(size_t at, size_t n)>& piece) {
    std::lock_guard<std::mutex> w(mWriteLock);
    size_t most;
    bool told;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSyncUnanswered.erase(seq);
        most = mReplyPiece;
        // Looked up once: with neither transcript nor log, the copy of each payload for record()
        // is left out.
        told = mKeepTranscript || mLog;
    }
    // The frames are made from the body as they go, a record's worth at a
    // time: a long reply (a restore's listing) is never copied whole.
    std::string bytes;
    bytes.reserve(std::min(size, kGatherBytes) + 3 * kFrameHeader + 4);
    auto frame = [&](uint16_t type, const char* payload, size_t n) {
        if (told) {
            std::lock_guard<std::mutex> lock(mLock);
            record(false, Frame{type, seq, std::string(payload, n)});
        }
        appendFrame(bytes, type, seq, payload, n);
        if (bytes.size() < kGatherBytes) return;
        emitLocked(bytes);
        bytes.clear();
    };
    const std::string head = be16(200) + be16(0);
    frame(type::SyncReplyHeader, head.data(), head.size());
    for (size_t at = 0; at < size; at += most) {
        const size_t n = std::min(most, size - at);
        const char* p = piece(at, n);
        if (p == nullptr) {
            // The frames made so far are already recorded, so they are sent as well; the end frame
            // is not.
            emitLocked(bytes);
            return false;
        }
        frame(type::SyncReplyBody, p, n);
    }
    frame(type::SyncReplyBody, "", 0);
    if (!bytes.empty()) emitLocked(bytes);
    return true;
}

void PortalConnection::replyError(uint16_t seq, int tag, int16_t code, const std::string& text) {
    // An error travels as an ordinary reply whose body is a TLV error element.
    reply(seq, tlvErrorElement(tag, code, text));
}

// Takes one frame of each reply in turn and skips those that have run out: with three frames of A
// and five of B the order is A B A B A B B B. The frames of one reply keep their own order.
void PortalConnection::replyInterleaved(const std::vector<std::pair<uint16_t, std::string>>& replies) {
    std::vector<std::vector<Frame>> each;
    for (const auto& r : replies) each.push_back(replyFrames(r.first, r.second));
    std::vector<Frame> mixed;
    for (size_t i = 0;; ++i) {
        bool any = false;
        for (const auto& frames : each) {
            if (i < frames.size()) {
                mixed.push_back(frames[i]);
                any = true;
            }
        }
        if (!any) break;
    }
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked(mixed);
}

void PortalConnection::send(uint16_t type, uint16_t seq, const std::string& payload) {
    // Any type and number may be sent; the frame is recorded, but no exchange is opened or closed
    // by it.
    sendFrame(type, seq, payload);
}

// The bytes go out as given and need not form whole frames. They appear in neither the transcript
// nor the log.
void PortalConnection::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> w(mWriteLock);
    emitLocked(bytes);
}

uint16_t PortalConnection::aapiRequest(uint8_t method, const std::string& uri,
                                       const std::string& body, const std::string& session16) {
    uint16_t seq;
    {
        std::lock_guard<std::mutex> lock(mLock);
        seq = mNextAapiSeq++;
        // Entered before the frames are sent, because onFrame reports a response to an unknown
        // number as a violation and the device may answer at once.
        mPortalAapi[seq] = PortalRequest();
    }
    std::vector<Frame> frames{Frame{type::AapiRequestHeader, seq,
                                    encodeAapiRequestHead(method, session16, uri)}};
    for (std::string& p : pieces(body, kMaxPduPayload))
        frames.push_back(Frame{type::AapiRequestBody, seq, p});
    frames.push_back(Frame{type::AapiRequestBody, seq, ""});
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked(frames);
    return seq;
}

// Answers a device's request by its number, either from finishAapi or later for one taken with
// awaitAapiRequest. The number is freed before sending, for the same reason as in replyFrames.
void PortalConnection::aapiRespond(uint16_t seq, uint16_t code, const std::string& body) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mDeviceAapiUnanswered.erase(seq);
    }
    std::vector<Frame> frames{Frame{type::AapiResponseHeader, seq, encodeAapiResponseHead(code)}};
    for (std::string& p : pieces(body, kMaxPduPayload))
        frames.push_back(Frame{type::AapiResponseBody, seq, p});
    frames.push_back(Frame{type::AapiResponseBody, seq, ""});
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked(frames);
}

// Should be set before the relay is opened: data that arrives earlier is kept in the relay's own
// data instead. The sink stays with the number when the relay is opened again.
void PortalConnection::setRelaySink(uint16_t relay, RelaySink sink) {
    std::lock_guard<std::mutex> lock(mLock);
    mRelaySinks[relay] = std::move(sink);
}

void PortalConnection::openRelay(uint16_t relay) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Starts the number afresh, dropping what an earlier relay left, and before the open frame
        // goes, so that a quick start from the device finds its entry.
        mRelays[relay] = RelayResponse();
    }
    sendFrame(type::TunnelOpen, relay, "");
}

void PortalConnection::relayData(uint16_t relay, const std::string& bytes) {
    std::vector<Frame> frames;
    for (std::string& p : pieces(bytes, kMaxTunnelData))
        frames.push_back(Frame{type::TunnelRequestData, relay, p});
    // pieces() gives nothing for an empty string, so the empty frame is made here. Data that isn't
    // empty gets no such frame after it; the caller sends it with a separate call.
    if (bytes.empty()) frames.push_back(Frame{type::TunnelRequestData, relay, ""});
    std::lock_guard<std::mutex> w(mWriteLock);
    sendFramesLocked(frames);
}

// Ends the connection without a TLS close message. The shutdown makes the reader's next SSL_read
// fail, so mClosed follows; the descriptor itself stays open until the destructor.
void PortalConnection::drop() {
    {
        // What was answered before goes first.
        std::lock_guard<std::mutex> w(mWriteLock);
        flushGatheredLocked();
    }
    shutdown(mFd, SHUT_RDWR);
}

// Unlike drop(), sends the TLS close message first, so the device sees an orderly end. It doesn't
// wait for the device's own close message.
void PortalConnection::close() {
    {
        std::lock_guard<std::mutex> w(mWriteLock);
        flushGatheredLocked();
    }
    {
        std::lock_guard<std::mutex> lock(mSSLLock);
        SSL_shutdown(mSSL);
        ERR_clear_error();
    }
    shutdown(mFd, SHUT_RDWR);
}

// ---- Waiting ----

template <class P>
bool PortalConnection::waitFor(int ms, P pred) {
    // pred runs with mLock held, so it must not call a method that takes that lock.
    std::unique_lock<std::mutex> lock(mLock);
    return mCond.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

bool PortalConnection::awaitHandshake(int ms) {
    // A closed connection ends the wait too, so a failed handshake is reported at once rather than
    // after ms.
    return waitFor(ms, [&] { return mHandshaken || mClosed; }) && mHandshaken;
}

// Hands out held requests oldest first, each one once. The caller still has to answer by the
// request's number; until then it counts as unanswered.
bool PortalConnection::awaitSyncRequest(SyncRequest& out, int ms) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !mHeldSync.empty(); }))
        return false;
    out = mHeldSync.front();
    mHeldSync.pop_front();
    return true;
}

bool PortalConnection::awaitAapiRequest(AapiRequest& out, int ms) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !mHeldAapi.empty(); }))
        return false;
    out = mHeldAapi.front();
    mHeldAapi.pop_front();
    return true;
}

bool PortalConnection::awaitAapiResponse(uint16_t seq, AapiResponse& out, int ms) {
    std::unique_lock<std::mutex> lock(mLock);
    bool done = mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        // find() rather than [], so that waiting for an unknown number adds no entry. The entry
        // stays after a success, and the same response can be fetched again.
        auto it = mPortalAapi.find(seq);
        return it != mPortalAapi.end() && it->second.done;
    });
    if (done) out = mPortalAapi[seq].response;
    return done;
}

bool PortalConnection::awaitRelayEnd(uint16_t relay, RelayResponse& out, int ms) {
    std::unique_lock<std::mutex> lock(mLock);
    bool done = mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        auto it = mRelays.find(relay);
        return it != mRelays.end() && it->second.ended;
    });
    // With a sink set for the relay, data in out lacks what was passed to the sink.
    if (done) out = mRelays[relay];
    return done;
}

bool PortalConnection::awaitClosed(int ms) {
    return waitFor(ms, [&] { return mClosed; });
}

// Searches the whole transcript each time, so a frame that came before the call also matches. pred
// runs under mLock.
bool PortalConnection::awaitFromDevice(const std::function<bool(const Frame&)>& pred, int ms) {
    return waitFor(ms, [&] {
        for (const TranscriptEntry& e : mTranscript)
            if (e.fromDevice && pred(e.frame)) return true;
        return false;
    });
}

std::vector<TranscriptEntry> PortalConnection::transcript() {
    std::lock_guard<std::mutex> lock(mLock);
    return mTranscript;
}

std::vector<std::string> PortalConnection::violations() {
    std::lock_guard<std::mutex> lock(mLock);
    return mViolations;
}

// ---- TestPortal ----

TestPortal::TestPortal(const std::string& pemFile, uint16_t port, const std::string& address) {
    // Either side may write into a connection the other has closed; the
    // daemon ignores SIGPIPE as well.
    signal(SIGPIPE, SIG_IGN);
    mCtx = SSL_CTX_new(TLS_server_method());
    if (!mCtx) throw std::runtime_error("test portal: SSL_CTX_new");
    // One PEM file has to hold both the certificate chain and its private key.
    if (SSL_CTX_use_certificate_chain_file(mCtx, pemFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(mCtx, pemFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(mCtx);
        throw std::runtime_error("test portal: can't load " + pemFile);
    }
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(mListen, 16) != 0) {
        ::close(mListen);
        SSL_CTX_free(mCtx);
        throw std::runtime_error("test portal: can't listen on " + address + ":" + std::to_string(port));
    }
    // With port 0 the system picks a free one, so the real number is read back from the socket.
    socklen_t len = sizeof(a);
    getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    mAcceptor = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no connection can be added while the list is taken down; it
// sees mStop within about 50 ms.
TestPortal::~TestPortal() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
    }
    mAcceptor.join();
    ::close(mListen);
    std::vector<std::shared_ptr<PortalConnection>> all;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Moved out under the lock and destroyed without it: a connection's destructor joins its
        // reader, and a handler still running there may be waiting for mLock in callerConnection.
        all.swap(mAll);
        mFresh.clear();
    }
    all.clear();  // connections still held by a test end with their holder
    // Gives up only this object's reference: each SSL object holds its own, so the context lasts
    // as long as a connection a test still has.
    SSL_CTX_free(mCtx);
}

// Like the other settings here, this reaches only connections accepted afterwards; those already
// open keep what they were given.
void TestPortal::setSyncHandler(SyncHandler h) {
    std::lock_guard<std::mutex> lock(mLock);
    mSyncHandler = std::move(h);
}

void TestPortal::setAapiHandler(AapiHandler h) {
    std::lock_guard<std::mutex> lock(mLock);
    mAapiHandler = std::move(h);
}

void TestPortal::setLogSink(PortalConnection::LogSink sink) {
    std::lock_guard<std::mutex> lock(mLock);
    mLog = std::move(sink);
}

void TestPortal::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mStop) return;
        }
        pollfd p = {mListen, POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1) continue;
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A reply goes out whole at once: Nagle would hold its last record
        // for the device's delayed acknowledgement.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::lock_guard<std::mutex> lock(mLock);
        // The connection is accepted and then closed at once, so the device sees it end before a
        // handshake. Open connections are not touched.
        if (mRefuseNew) {
            close(fd);
            continue;
        }
        auto conn = std::make_shared<PortalConnection>(mCtx, fd, mNextId++, mLog, mSyncHandler, mAapiHandler);
        conn->setReplyDelay(mReplyDelayMs);
        conn->setBeforeSend(mBeforeSend);
        conn->setBeforeHandling(mBeforeHandling);
        conn->setKeepTranscript(mKeepTranscript);
        // mAll keeps each connection until the portal ends, also for violations(); mFresh queues
        // those that awaitConnection has not handed out yet.
        mAll.push_back(conn);
        mFresh.push_back(conn);
        mCond.notify_all();
    }
}

void TestPortal::setBeforeHandling(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeHandling = std::move(f);
}

void TestPortal::setBeforeSend(PortalConnection::BeforeSend f) {
    std::lock_guard<std::mutex> lock(mLock);
    mBeforeSend = std::move(f);
}

void TestPortal::setReplyDelay(int ms) {
    std::lock_guard<std::mutex> lock(mLock);
    mReplyDelayMs = ms;
}

void TestPortal::setKeepTranscript(bool keep) {
    std::lock_guard<std::mutex> lock(mLock);
    mKeepTranscript = keep;
}

void TestPortal::setRefuseNew(bool refuse) {
    std::lock_guard<std::mutex> lock(mLock);
    mRefuseNew = refuse;
}

// ms applies to each of two waits, for a connection and then for its handshake, so 1000 can take
// up to 2000 ms. The second wait is outside mLock, so accepting goes on. A connection whose
// handshake fails is used up and gives null.
std::shared_ptr<PortalConnection> TestPortal::awaitConnection(int ms) {
    std::shared_ptr<PortalConnection> conn;
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !mFresh.empty(); }))
            return nullptr;
        conn = mFresh.front();
        mFresh.pop_front();
    }
    return conn->awaitHandshake(ms) ? conn : nullptr;
}

// Tells a handler which connection it was called for, through the thread-local tReading. mAll is
// searched to get a shared pointer for the raw one; the result is null on other threads and for a
// connection of another portal.
std::shared_ptr<PortalConnection> TestPortal::callerConnection() {
    if (tReading == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& c : mAll)
        if (c.get() == tReading) return c;
    return nullptr;
}

std::vector<std::string> TestPortal::violations() {
    std::vector<std::shared_ptr<PortalConnection>> all;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The list is copied so that mLock isn't held while the connections' own locks are taken.
        all = mAll;
    }
    std::vector<std::string> out;
    for (auto& c : all)
        for (std::string& v : c->violations()) out.push_back("conn " + std::to_string(c->id()) + ": " + v);
    return out;
}

}  // namespace testportal
