#include "nas/portal/SyncDispatcher.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/ByteReader.h"
#include "common/CallbackGuard.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "libagent/ThreadSyncPosix.h"
#include "nas/portal/BufInputStream.h"
#include "nas/portal/ReadAheadInputStream.h"
#include "nas/portal/ZYTPOutputStream.h"

namespace {

struct ReaderArgs {
    SyncDispatcher* dispatcher;
    InputStream* in;
    DispatcherCallback* cb;
};

std::string noEntry(int seq) { return "Failed to find map entry for sequence " + std::to_string(seq); }

// The connection's stream below the reader: a read that brings bytes is the
// portal answering.
class NotingInputStream : public InputStream {
public:
    NotingInputStream(InputStream* in, LinkActivity& activity) : mIn(in), mActivity(activity) {}
    int read(char* buf, int len) override {
        int n = mIn->read(buf, len);
        if (n > 0) mActivity.heard();
        return n;
    }
    void close() override { mIn->close(); }
    bool eof() override { return mIn->eof(); }

private:
    InputStream* mIn;  // not owned
    LinkActivity& mActivity;
};

}  // namespace

// ---- Streamed replies ----

// A reply body read as it comes, a window at a time, from the dispatcher
// that holds its entry; not read after the reply's close.
class StreamedReplyInputStream : public InputStream {
public:
    StreamedReplyInputStream(SyncDispatcher* dispatcher, int seq, unsigned generation,
                             long long waitMs, std::function<bool()> stopped)
        : mDispatcher(dispatcher), mSeq(seq), mGeneration(generation), mWaitMs(waitMs),
          mStopped(std::move(stopped)) {}

    int read(char* buf, int len) override {
        if (len <= 0 || !fill()) return 0;
        size_t n = std::min(static_cast<size_t>(len), mBytes.size() - mPos);
        memcpy(buf, mBytes.data() + mPos, n);
        mPos += n;
        return static_cast<int>(n);
    }
    void close() override {}
    // Waits for more when none is here, as a read would.
    bool eof() override { return !fill(); }
    int seekg(long long) override { return -1; }

private:
    // Whether bytes are here, after waiting for more when none were.
    bool fill() {
        if (mPos < mBytes.size()) return true;
        if (mEnded) return false;
        mPos = 0;
        if (!mDispatcher->takeStreamed(mSeq, mGeneration, mBytes, mWaitMs, mStopped)) {
            mEnded = true;
            return false;
        }
        return true;
    }

    SyncDispatcher* mDispatcher;
    int mSeq;
    unsigned mGeneration;
    long long mWaitMs;
    std::function<bool()> mStopped;
    std::string mBytes;
    size_t mPos = 0;
    bool mEnded = false;
};

SyncDispatcher::SyncDispatcher()
    : mInWrapper(new SSLInputStreamWrapper(&mConnectionLock)),
      mOutWrapper(new SSLOutputStreamWrapper(&mConnectionLock, &mActivity)) {}

SyncDispatcher::~SyncDispatcher() {
    // The owner stops a connection before it destroys the dispatcher; a
    // reader left running would use what goes now.
    if (RS_ASSERT(mReader == 0) == false) stop();
}

void SyncDispatcher::start(InputStream* in, OutputStream* out, DispatcherCallback* cb) {
    {
        std::lock_guard<std::mutex> lock(mConnectionLock);
        mInWrapper->setInputStream(in);
        mOutWrapper->setOutputStream(out);
    }
    mClosing = false;
    mLastRequest = 0;
    mActivity.moved();
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        mFailed = false;
        mReleaseReader = false;
    }
    auto* args = new ReaderArgs{this, in, cb};
    mReader = BeginThread(&SyncDispatcher::readerEntry, args);
    if (mReader == 0) {
        delete args;
        std::lock_guard<std::mutex> lock(mMapLock);
        mFailed = true;
        mReplyEvents.fetch_add(1, std::memory_order_release);
        throw Exception("Failed to start the ZYTP reader thread");
    }
}

void* SyncDispatcher::readerEntry(void* arg) {
    ReaderArgs args = *static_cast<ReaderArgs*>(arg);
    delete static_cast<ReaderArgs*>(arg);
    // Nothing of the dispatcher is touched once this returns: its last act
    // may have destroyed it.
    args.dispatcher->ThreadReadStream(args.in, args.cb);
    return nullptr;
}

void SyncDispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mConnectionLock);
        mInWrapper->setInputStream(nullptr);
        mOutWrapper->setOutputStream(nullptr);
    }
    if (mReader != 0) {
        if (pthread_equal(mReader, pthread_self())) {
            // Stopped from the reader's own failure report, its last act:
            // nothing to wait for.
            pthread_detach(mReader);
        } else {
            // A reader waiting for room in a handler's queue would never
            // see the closed socket: the handlers let it go.
            if (mMngHandler) guardCallback("SyncDispatcher", "stop", [&] { mMngHandler->terminated(); });
            if (mTunnelHandler)
                guardCallback("SyncDispatcher", "stop", [&] { mTunnelHandler->terminated(); });
            {
                std::lock_guard<std::mutex> lock(mMapLock);
                mReleaseReader = true;
                mReplyCond.notify_all();
                mRoomCond.notify_all();
            }
            CloseThread(mReader);
        }
        mReader = 0;
    }
    mMngHandler = nullptr;
    mTunnelHandler = nullptr;
    std::lock_guard<std::mutex> lock(mMapLock);
    // Waiters of this connection see the new generation (and the failed
    // flag) and leave without touching the cleared entries.
    mFailed = true;
    mReplyEvents.fetch_add(1, std::memory_order_release);
    ++mGeneration;
    mReplyMap.clear();
    mNextSeq = 1;
    mReplyCond.notify_all();
}

// ---- Reading ----

int SyncDispatcher::readFully(char* buf, int len, InputStream* in) {
    int got = 0;
    while (got < len) {
        int n = in->read(buf + got, len - got);
        if (n < 0) throw IOException("readFully - Failed reading from input stream");
        if (n == 0) return 0;
        got += n;
    }
    return got;
}

void SyncDispatcher::readPayload(char* buf, int len, InputStream* in) {
    int got = 0;
    while (got < len) {
        int n = in->read(buf + got, len - got);
        if (n <= 0) throw IOException("Read failed");
        got += n;
    }
}

uint16_t SyncDispatcher::convertToShort(const char* b) { return ByteReader(b, 2).u16be(); }

bool SyncDispatcher::silenceTolerated(const TimeoutIOException& e) {
    if (mClosing) return false;
    time_t last = mLastRequest;
    if (last != 0 && Clock::get().now() - last > zytp::kReplySilenceSeconds)
        throw Exception("Failed getting reply to a request", e);
    return true;
}

bool SyncDispatcher::readZYTPMsg(InputStream* in, tZYTPHdr* hdr) {
    // Whole or not at all: a time-out inside a header keeps what was read,
    // so the stream stays in step.
    char b[zytp::kHeaderSize];
    int got = 0;
    while (got < zytp::kHeaderSize) {
        int n;
        try {
            n = in->read(b + got, zytp::kHeaderSize - got);
        } catch (const TimeoutIOException& e) {
            if (got == 0) throw;
            if (!silenceTolerated(e)) throw;
            continue;
        }
        if (n < 0) throw IOException("readFully - Failed reading from input stream");
        if (n == 0) {
            // Cut inside the type: the link ended; nothing of it is used.
            if (got < 2) return true;
            throw Exception(got < 4 ? "Failed to read ZYTP msg seq" : "Failed to read ZYTP msg len");
        }
        got += n;
    }
    hdr->type = convertToShort(b);
    hdr->seq = convertToShort(b + 2);
    hdr->len = convertToShort(b + 4);
    return false;
}

void SyncDispatcher::ThreadReadStream(InputStream* stream, DispatcherCallback* cb) {
    // One read of the stream below takes what has come, often several
    // replies; their waiters are woken together before the next read.
    NotingInputStream noting(stream, mActivity);
    ReadAheadInputStream ahead(&noting);
    ReadAheadInputStream* in = &ahead;
    mWakeDue = false;
    // The map lock is taken once for the reply messages of one read, not
    // once for each: the requesting thread, busy with the same map, would
    // otherwise run into it and sleep at most of them.
    std::unique_lock<std::mutex> hold(mMapLock, std::defer_lock);
    mReaderHold = &hold;
    ahead.beforeReadingBelow([this] { letGoOfMap(); });
    try {
        for (;;) {
            tZYTPHdr hdr;
            bool ended;
            try {
                ended = readZYTPMsg(in, &hdr);
            } catch (const TimeoutIOException& e) {
                if (!silenceTolerated(e)) break;
                continue;
            } catch (const MsgException&) {
                throw;
            } catch (const Exception& e) {
                throw IOException("Failed to read ZYTP message", e);
            }
            if (ended) break;
            routeMessage(hdr, in);
        }
    } catch (const Exception& e) {
        endReading(true, e.details(), cb);
        return;
    } catch (const std::exception& e) {
        endReading(true, e.what(), cb);
        return;
    }
    endReading(false, "", cb);
}

std::unique_lock<std::mutex>& SyncDispatcher::mapLockOfReader() {
    if (!mReaderHold->owns_lock()) mReaderHold->lock();
    return *mReaderHold;
}

void SyncDispatcher::letGoOfMap() {
    if (mReaderHold && mReaderHold->owns_lock()) mReaderHold->unlock();
    wakeWaiters();
}

void SyncDispatcher::wakeWaiters() {
    if (!mWakeDue) return;
    mWakeDue = false;
    // After the map lock is let go, so the woken waiter does not block on it.
    mReplyCond.notify_all();
}

void SyncDispatcher::endReading(bool failed, const std::string& why, DispatcherCallback* cb) {
    letGoOfMap();
    mReaderHold = nullptr;
    if (failed) {
        std::string line = why;
        std::replace(line.begin(), line.end(), '\n', ' ');
        // While stopping, the closed socket is the expected way out.
        DlogFunc(mClosing ? 4 : 1, "ZYTP reader ended: %s", line.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        mFailed = true;
        mReplyEvents.fetch_add(1, std::memory_order_release);
        mReplyCond.notify_all();
    }
    if (mMngHandler)
        guardCallback("SyncDispatcher", "terminated", [&] { mMngHandler->terminated(); });
    // Last: the callee may stop and destroy this dispatcher.
    if (failed && !mClosing && cb)
        guardCallback("SyncDispatcher", "terminated", [&] { cb->terminated(); });
}

void SyncDispatcher::routeMessage(const tZYTPHdr& hdr, ReadAheadInputStream* in) {
    switch (hdr.type) {
        case zytp::kAapiRequestHeader:
        case zytp::kAapiResponseHeader:
        case zytp::kAapiRequestBody:
        case zytp::kAapiResponseBody:
            handOver(mMngHandler, hdr, in);
            return;
        case zytp::kTunnelOpen:
        case zytp::kTunnelRequestData:
            handOver(mTunnelHandler, hdr, in);
            return;
        case zytp::kSyncReplyHeader:
            readZYTPHeader(hdr, in);
            return;
        case zytp::kSyncReplyBody:
            readZYTPBody(hdr, in);
            return;
        default:
            // Types only the device sends, or none at all: skipped whole,
            // so the next header is read in step.
            DlogFunc(2, "ZYTP message of unexpected type %d (seq %d, %d bytes) dropped", hdr.type,
                     hdr.seq, hdr.len);
            skipPayload(hdr.len, in);
            return;
    }
}

void SyncDispatcher::handOver(ManagementHandlerCallback* handler, const tZYTPHdr& hdr,
                              ReadAheadInputStream* in) {
    // The handler may wait for room: nobody waits behind it for a reply,
    // nor for the map.
    letGoOfMap();
    std::unique_ptr<uskb> msg(alloc_uskb(zytp::kHeaderSize + hdr.len, zytp::kBufferHeadroom));
    if (!msg || !*msg) throw MemoryAllocFailedEx("ZYTP message");
    msg->put(zytp::kHeaderSize + hdr.len);
    memcpy(msg->data(), &hdr, zytp::kHeaderSize);
    readPayload(reinterpret_cast<char*>(msg->data()) + zytp::kHeaderSize, hdr.len, in);
    if (!handler) return;  // read whole and dropped
    handler->handleMsg(msg.get());
    msg.release();  // the handler's now
}

void SyncDispatcher::skipPayload(int len, ReadAheadInputStream* in) {
    while (len > 0) {
        int n = 0;
        in->take(len, &n);
        if (n <= 0) throw IOException("Read failed");
        len -= n;
    }
}

void SyncDispatcher::readZYTPHeader(const tZYTPHdr& hdr, ReadAheadInputStream* in) {
    // Exactly the payload is consumed, whatever its length says, so the
    // stream stays in step; a header too short to hold its fields is wrong.
    if (hdr.len < zytp::kReplyHeaderLength)
        throw IOException("Invalid ZYTP reply header length " + std::to_string(hdr.len));
    char b[2];
    if (readFully(b, 2, in) == 0) throw Exception("Failed to read ZYTP header rc");
    if (readFully(b, 2, in) == 0) throw Exception("Failed to read ZYTP header content");
    skipPayload(hdr.len - zytp::kReplyHeaderLength, in);
    mapLockOfReader();
    auto it = mReplyMap.find(hdr.seq);
    if (it == mReplyMap.end() || it->second.complete || it->second.data) {
        // Nobody waits for it (an abandoned reply, a number never used) or
        // it would overwrite a reply under way: dropped, never matched.
        DlogFunc(2, "Reply header dropped: %s", it == mReplyMap.end()
                                                    ? noEntry(hdr.seq).c_str()
                                                    : "the reply has begun already");
        return;
    }
    it->second.data.reset(new std::string);
}

void SyncDispatcher::readZYTPBody(const tZYTPHdr& hdr, ReadAheadInputStream* in) {
    if (hdr.len == 0) {
        mapLockOfReader();
        auto it = mReplyMap.find(hdr.seq);
        if (it == mReplyMap.end()) {
            DlogFunc(2, "Reply end dropped: %s", noEntry(hdr.seq).c_str());
            return;
        }
        it->second.complete = true;
        mReplyEvents.fetch_add(1, std::memory_order_release);
        // None when nobody waits for it (the waiter finds the reply complete
        // before it would wait).
        if (mAwaited.count(hdr.seq)) mWakeDue = true;
        return;
    }
    // The map lock is let go before any read from the network, so requests
    // and waiters never queue behind it; the entry is looked up again for
    // each piece, as its user may abandon it meanwhile. The pieces are the
    // bytes that have come, read in place.
    int left = hdr.len;
    bool dropped = false;
    while (left > 0) {
        int n = 0;
        const char* piece = in->take(left, &n);
        if (n <= 0) throw IOException("Read failed");
        left -= n;
        std::unique_lock<std::mutex>& lock = mapLockOfReader();
        auto it = mReplyMap.find(hdr.seq);
        if (it == mReplyMap.end() || it->second.complete || !it->second.data) {
            dropped = true;
            continue;
        }
        replyMapData_t& entry = it->second;
        if (entry.oversized) continue;
        std::string& data = *entry.data;
        if (data.size() + static_cast<size_t>(n) > mMaxReplyBytes) {
            // A portal must not grow a reply without bound: what came goes
            // now, the rest as it comes, and the request fails at its end.
            DlogFunc(1, "Reply of sequence %d longer than %zu bytes: dropped", hdr.seq,
                     mMaxReplyBytes);
            entry.oversized = true;
            std::string().swap(data);
            continue;
        }
        // Room for the rest of this message at once, not a growth per piece.
        size_t whole = data.size() + static_cast<size_t>(n) + static_cast<size_t>(left);
        if (data.capacity() < whole) data.reserve(std::min(whole, mMaxReplyBytes));
        data.append(piece, n);
        if (entry.streamed) {
            if (mAwaited.count(hdr.seq)) mWakeDue = true;
            if (data.size() >= mStreamWindow) waitForRoom(lock, hdr.seq);
        }
    }
    if (dropped) DlogFunc(2, "Reply body of sequence %d dropped: no reply open", hdr.seq);
}

// ---- Requests and replies ----

Request* SyncDispatcher::createRequest(OutputStream* out) {
    int seq = -1;
    std::unique_ptr<ZYTPOutputStream> stream;
    try {
        {
            std::lock_guard<std::mutex> lock(mMapLock);
            int next = mNextSeq;
            mNextSeq = (mNextSeq + 1) & 0xFFFF;
            if (mReplyMap.count(next))
                throw Exception("Failed to create request - another request exists with the seq  " +
                                std::to_string(next));
            mReplyMap[next];
            seq = next;
        }
        stream.reset(new ZYTPOutputStream(static_cast<unsigned short>(seq),
                                          out ? out : mOutWrapper.get(), &mRequestLock));
        Request* request = new Request(seq, stream.get(), this);
        stream.release();
        return request;
    } catch (const IOException& e) {
        IOException failure(e);
        stream.reset();
        forgetEntry(seq);
        DlogFunc(1, "Create request IO failure");
        decreaseRefCounter();  // may delete this: nothing of it after here
        throw failure;
    } catch (const Exception& e) {
        Exception failure("Create request failure", e);
        stream.reset();
        forgetEntry(seq);
        DlogFunc(1, "Create request failure");
        decreaseRefCounter();
        throw failure;
    }
}

void SyncDispatcher::forgetEntry(int seq) {
    if (seq < 0) return;
    std::lock_guard<std::mutex> lock(mMapLock);
    mReplyMap.erase(seq);
}

void SyncDispatcher::closeRequest() {
    mLastRequest = Clock::get().now();
    decreaseRefCounter();
}

Reply* SyncDispatcher::getReply(int seq, long long waitMs, const std::function<bool()>& stopped,
                                bool streamed) {
    if (streamed) {
        // Marked before the request goes out (a wait sends it), so the
        // reader holds back from its first bytes on.
        std::lock_guard<std::mutex> lock(mMapLock);
        auto it = mReplyMap.find(seq);
        if (it != mReplyMap.end()) it->second.streamed = true;
    }
    // Before a wait, the request may still be in the buffer with others
    // sent ahead; a reply already here needs nothing sent.
    // A flush that waits for room counts itself.
    if (!isReplyReady(seq)) flushRequests();
    try {
        std::string body;
        RealDeadline deadline(waitMs);
        unsigned generation;
        {
            // Gone before the reference may be: nothing of this after that.
            LinkActivity::Waiting waiting(mActivity);
            std::unique_lock<std::mutex> lock(mMapLock);
            generation = mGeneration;
            if (!mReplyMap.count(seq)) {
                // Once the connection has ended, every later call fails alike.
                if (mFailed) throw IOException("Connection failure");
                throw Exception(noEntry(seq));
            }
            for (;;) {
                // Looked up afresh after every wake: the entry may be gone.
                auto it = mReplyMap.find(seq);
                if (generation != mGeneration || it == mReplyMap.end())
                    throw IOException("Connection failure");
                if (streamed && it->second.data && !it->second.complete) break;
                if (it->second.complete) {
                    if (!it->second.data) throw IOException("Connection failure");
                    if (it->second.oversized) {
                        mReplyMap.erase(it);
                        throw Exception("Reply longer than " + std::to_string(mMaxReplyBytes) +
                                        " bytes");
                    }
                    if (streamed) break;  // whole already: read as any other
                    body = std::move(*it->second.data);
                    it->second.data.reset();
                    break;
                }
                // A reply that came whole before the connection ended is
                // still good; one that didn't never will.
                if (mFailed) throw IOException("Connection failure");
                awaitReply(lock, seq, generation, deadline, waitMs, stopped,
                           [streamed](const replyMapData_t& e) {
                               return e.complete || (streamed && e.data);
                           });
            }
        }
        std::unique_ptr<InputStream> stream;
        if (streamed) {
            stream.reset(new StreamedReplyInputStream(this, seq, generation, waitMs, stopped));
        } else {
            stream.reset(new BufInputStream(std::move(body)));
        }
        Reply* reply = new Reply(seq, stream.get(), this);
        stream.release();
        return reply;
    } catch (const IOException& e) {
        IOException failure(e.what());
        decreaseRefCounter();  // may delete this: nothing of it after here
        throw failure;
    } catch (const TimeoutIOException& e) {
        TimeoutIOException failure(e.what());
        decreaseRefCounter();
        throw failure;
    } catch (const Exception& e) {
        Exception failure(e.what());
        decreaseRefCounter();
        throw failure;
    }
}

void SyncDispatcher::awaitReply(std::unique_lock<std::mutex>& lock, int seq, unsigned generation,
                                const RealDeadline& deadline, long long waitMs,
                                const std::function<bool()>& stopped,
                                const std::function<bool(const replyMapData_t&)>& ready) {
    const long long kStopPollMs = 250;
    if (stopped) {
        // Asked without the map lock: the check takes locks of its
        // caller's, which are never taken inside this one.
        lock.unlock();
        bool stop = stopped();
        lock.lock();
        if (stop) {
            // Nobody will read it: the reader drops whatever still comes.
            mReplyMap.erase(seq);
            throw IOException("Stopped while waiting for the portal");
        }
        auto it = mReplyMap.find(seq);
        if (generation != mGeneration || it == mReplyMap.end() || ready(it->second) || mFailed)
            return;
    }
    if (deadline.never() && !stopped) {
        waitForReply(lock, seq, -1);
    } else if (deadline.never()) {
        waitForReply(lock, seq, kStopPollMs);
    } else if (deadline.expired()) {
        // Nobody will read it: the reader drops whatever still comes.
        mReplyMap.erase(seq);
        mActivity.unanswered(waitMs);
        throw TimeoutIOException("No reply from the portal within " +
                                 std::to_string((waitMs + 999) / 1000) + " seconds");
    } else {
        long long ms = deadline.remainingMs();
        if (stopped && ms > kStopPollMs) ms = kStopPollMs;
        waitForReply(lock, seq, ms);
    }
}

bool SyncDispatcher::takeStreamed(int seq, unsigned generation, std::string& into,
                                  long long waitMs, const std::function<bool()>& stopped) {
    into.clear();
    RealDeadline deadline(waitMs);
    LinkActivity::Waiting waiting(mActivity);
    std::unique_lock<std::mutex> lock(mMapLock);
    for (;;) {
        auto it = mReplyMap.find(seq);
        if (generation != mGeneration || it == mReplyMap.end())
            throw ReplyCutIOException("Connection failure");
        replyMapData_t& entry = it->second;
        if (entry.oversized) {
            throw Exception("Reply longer than " + std::to_string(mMaxReplyBytes) + " bytes");
        }
        if (entry.data && !entry.data->empty()) {
            // The reader goes on in the buffer this one leaves.
            into.swap(*entry.data);
            if (mReaderWaits) mRoomCond.notify_all();
            return true;
        }
        if (entry.complete) return false;
        if (mFailed) throw ReplyCutIOException("Connection failure");
        awaitReply(lock, seq, generation, deadline, waitMs, stopped, [](const replyMapData_t& e) {
            return e.complete || (e.data && !e.data->empty());
        });
    }
}

bool SyncDispatcher::othersAwaited(int seq) const {
    return mAwaited.size() > 1 || (mAwaited.size() == 1 && mAwaited.begin()->first != seq);
}

void SyncDispatcher::waitForRoom(std::unique_lock<std::mutex>& lock, int seq) {
    for (;;) {
        auto it = mReplyMap.find(seq);
        // Never while a thread waits for another reply, which may be the
        // one that would read this: it would wait for the reader for ever.
        if (it == mReplyMap.end() || !it->second.data || it->second.complete ||
            it->second.data->size() < mStreamWindow || mReleaseReader || othersAwaited(seq)) {
            return;
        }
        // Its reader may wait for these very bytes.
        if (mWakeDue) {
            mWakeDue = false;
            mReplyCond.notify_all();
        }
        mReaderWaits = true;
        mRoomCond.wait(lock);
        mReaderWaits = false;
    }
}

void SyncDispatcher::waitForReply(std::unique_lock<std::mutex>& lock, int seq, long long ms) {
    // Named, so the reader wakes waiters only for their own replies; a
    // reader held back by a streamed reply goes on for it.
    ++mAwaited[seq];
    if (mReaderWaits) mRoomCond.notify_all();
    if (ms < 0) mReplyCond.wait(lock);
    else mReplyCond.wait_for(lock, std::chrono::milliseconds(ms));
    auto it = mAwaited.find(seq);
    if (it != mAwaited.end() && --it->second == 0) mAwaited.erase(it);
}

bool SyncDispatcher::isReplyReady(int seq) {
    std::lock_guard<std::mutex> lock(mMapLock);
    auto it = mReplyMap.find(seq);
    return mFailed || it == mReplyMap.end() || it->second.complete;
}

void SyncDispatcher::awaitReady(int seq, long long waitMs) {
    if (isReplyReady(seq)) return;
    flushRequests();
    RealDeadline deadline(waitMs < 0 ? 0 : waitMs);
    LinkActivity::Waiting waiting(mActivity);
    std::unique_lock<std::mutex> lock(mMapLock);
    unsigned generation = mGeneration;
    for (;;) {
        auto it = mReplyMap.find(seq);
        if (mFailed || generation != mGeneration || it == mReplyMap.end() || it->second.complete ||
            deadline.expired()) {
            return;
        }
        waitForReply(lock, seq, deadline.remainingMs());
    }
}

void SyncDispatcher::NotifyEndReply(int seq) {
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto it = mReplyMap.find(seq);
        if (mReaderWaits) mRoomCond.notify_all();
        if (it != mReplyMap.end())
            mReplyMap.erase(it);
        else
            // The connection was stopped meanwhile; the reference goes all the same.
            DlogFunc(2, "NotifyEndReply: %s", noEntry(seq).c_str());
    }
    decreaseRefCounter();
}

void SyncDispatcher::flushRequests() {
    std::lock_guard<std::mutex> lock(mRequestLock);
    try {
        mOutWrapper->flush();
    } catch (const Exception& e) {
        DlogFunc(4, "Flush of requests failed: %s", e.what());
    }
}

void SyncDispatcher::sendZYTPData(char* data, int len) {
    if (mClosing) throw Exception("About to stop");
    std::lock_guard<std::mutex> lock(mRequestLock);
    mOutWrapper->write(data, len);
    mOutWrapper->flush();
}

// ---- Reference count ----

void SyncDispatcher::increaseRefCounter() {
    std::lock_guard<std::mutex> lock(mRefLock);
    ++mRefCount;
}

void SyncDispatcher::decreaseRefCounter() {
    {
        std::lock_guard<std::mutex> lock(mRefLock);
        --mRefCount;
        if (mRefCount > 0 || !mDestroyPending) return;
        mDestroyPending = false;
    }
    DlogFunc(4, "Delete SyncDispatcher");
    delete this;
}

void SyncDispatcher::destroy() {
    {
        std::lock_guard<std::mutex> lock(mRefLock);
        if (mRefCount > 0) {
            DlogFunc(4, "Wait b4 delete SyncDispatcher");
            mDestroyPending = true;
            return;
        }
    }
    DlogFunc(4, "Delete SyncDispatcher");
    delete this;
}

// ---- Request and Reply ----

Request::Request(int seq, ZYTPOutputStream* stream, SyncDispatcher* dispatcher)
    : mStream(stream), mDispatcher(dispatcher), mSeq(seq) {}

Request::~Request() {
    if (mStream && !mClosed) close();
    delete mStream;
}

OutputStream* Request::getOutputStream() { return mStream; }

void Request::close(bool flush) {
    if (mClosed) return;
    mClosed = true;
    try {
        if (mStream) mStream->end(flush);
    } catch (const Exception& e) {
        DlogFunc(1, "Failed to close TLV output stream. error - %s", e.details().c_str());
    }
    mDispatcher->closeRequest();
}

Reply::Reply(int seq, InputStream* stream, SyncDispatcher* dispatcher)
    : mStream(stream), mDispatcher(dispatcher), mSeq(seq) {}

Reply::~Reply() {
    if (mStream && !mClosed) close();
    delete mStream;
}

void Reply::close() {
    if (mClosed) return;
    mClosed = true;
    mDispatcher->NotifyEndReply(mSeq);
}
