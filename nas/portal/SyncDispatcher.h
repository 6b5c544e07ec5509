#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/Clock.h"
#include "common/Streams.h"
#include "nas/portal/DispatcherCallbacks.h"
#include "nas/portal/LinkActivity.h"
#include "nas/portal/SSLStreamWrappers.h"
#include "nas/portal/ZYTPProtocol.h"

class ReadAheadInputStream;
class TimeoutIOException;
class Request;
class ZYTPOutputStream;
class Reply;

// The reply state of one synchronous request.
struct replyMapData_t {
    bool complete = false;              // the reply's end has arrived
    std::unique_ptr<std::string> data;  // the body so far; null until the reply header
    bool oversized = false;             // longer than the limit: its bytes are dropped
    bool streamed = false;              // read as it comes (getReply's streamed)
};

// The ZYTP multiplexer of one portal connection. A reader thread reads every
// message: AAPI PDUs go to the management handler, tunnel messages to the
// tunnel handler, and reply messages into per-request buffers that the
// requesting threads collect with getReply. Writers write their own
// messages: requests through a Request's stream, PDUs through sendZYTPData.
// The reader reads ahead (one read of the TLS stream takes whatever has
// come, often a whole reply) and wakes the waiters once per reply, when the
// reply is complete, after the map lock is let go, and only when a thread
// waits. A thread about to wait for a reply first sends what requests left
// in the connection's buffer.
//
// Threads: start, stop, aboutToStop and the handler setters belong to the
// thread that owns the connection (the event loop). createRequest,
// getReply, NotifyEndReply, sendZYTPData, the reference count and the
// streams may be used from any thread. The owner never deletes a
// dispatcher: it calls destroy(), and the last reference deletes it.
//
// Locks: the request lock (one whole outgoing message) is taken before the
// connection lock (each call on the TLS streams); the map lock and the
// reference-count lock are never held while another lock is taken.
class SyncDispatcher {
public:
    SyncDispatcher();
    SyncDispatcher(const SyncDispatcher&) = delete;
    SyncDispatcher& operator=(const SyncDispatcher&) = delete;

    // Begins a connection over the TLS streams (not owned) and starts the
    // reader thread on in. cb, when set, hears of a failed connection.
    void start(InputStream* in, OutputStream* out, DispatcherCallback* cb);
    // Ends the current connection: the streams are taken away, the reader
    // thread is waited for, the reply map is emptied and numbering starts
    // again at 1. The caller shuts the socket down first, so that the
    // reader's pending read fails. Waiters in getReply fail.
    void stop();

    // From now on PDUs are refused and the reader's end is not a failure.
    void aboutToStop() { mClosing = true; }
    void setCloseFlag(bool closing) { mClosing = closing; }
    bool getCloseFlag() const { return mClosing; }
    bool isClosing() const { return mClosing; }

    // Installed before start; not owned.
    void setMngHandlerCallback(ManagementHandlerCallback* handler) { mMngHandler = handler; }
    void setWebdavHandlerCallback(ManagementHandlerCallback* handler) { mTunnelHandler = handler; }

    // Opens a synchronous request writing to out, or to the connection when
    // out is null. The caller has taken a reference, released by the
    // request's close, or here when this throws.
    Request* createRequest(OutputStream* out);
    // Request::close, once the request has been sent.
    void closeRequest();
    // Waits for the whole reply of a request, at most waitMs of real time
    // when waitMs is not negative. The caller has taken a reference,
    // released by the reply's close, or here when this throws ("Connection
    // failure" when the connection ends first, TimeoutIOException when the
    // wait ends first; the late reply is then dropped when it comes).
    // stopped, when given, is asked a few times a second while waiting: a
    // run that was told to stop leaves a stalled portal with IOException
    // "Stopped while waiting for the portal".
    // streamed: the reply is handed over once it has begun and is read as
    // it comes, so a listing of millions of files never waits whole in
    // memory: the reader waits while the stream window waits unread (unless
    // a thread waits for another reply), and a link lost before the reply's
    // end fails a read with ReplyCutIOException.
    Reply* getReply(int seq, long long waitMs = -1, const std::function<bool()>& stopped = nullptr,
                    bool streamed = false);
    // Whether getReply(seq) would return or fail without waiting. Takes no
    // reference.
    bool isReplyReady(int seq);
    // Waits until isReplyReady(seq), at most waitMs of real time, after
    // sending what requests wait in the buffer; takes no reply. A thread
    // about to wait for one reply may wait for a later one instead, so that
    // one wake-up serves the replies that come between. Never throws.
    void awaitReady(int seq, long long waitMs);
    // Changes whenever a reply comes whole or the connection fails: a user
    // with many replies to come asks for each again only once it changed.
    // Any thread.
    unsigned replyEvents() const { return mReplyEvents.load(std::memory_order_acquire); }
    // Releases a reply's buffer and one reference (Reply::close, or a user
    // that abandons a reply). Never throws.
    void NotifyEndReply(int seq);

    // Writes one complete message (header included) and flushes it.
    void sendZYTPData(char* data, int len);
    // Sends what requests left in the connection's buffer. Never throws: a
    // connection that is gone fails its waiters on its own.
    void flushRequests();

    OutputStream* getSSLOutputStream() { return mOutWrapper.get(); }
    // How long a thread waiting on this connection (for a reply, or to
    // send) has seen no byte read or sent, in milliseconds; 0 while none
    // waits. Any thread.
    long long silentMs() const { return mActivity.silentMs(); }
    // When bytes last came on it (LinkActivity::heardMs); 0: never.
    long long heardMs() const { return mActivity.heardMs(); }
    // The last wait for a reply that ran out (LinkActivity::lastUnanswered).
    LinkActivity::Unanswered lastUnanswered() const { return mActivity.lastUnanswered(); }
    // Wall-clock seconds of the last completed request, 0 since start.
    time_t getLastReqCreateTime() const { return mLastRequest; }

    void increaseRefCounter();
    void decreaseRefCounter();
    void destroy();

    // The longest reply body kept (the largest listing of a tree of some
    // millions of files); a longer one fails its request with an Exception
    // and the link reads on. Set before start; tests shrink it.
    static const size_t kMaxReplyBytes = 128u << 20;
    void setMaxReplyBytes(size_t bytes) { mMaxReplyBytes = bytes; }
    // The bytes of a streamed reply that may wait unread. Set before start;
    // tests shrink it.
    static const size_t kStreamWindow = 256u << 10;
    void setStreamWindow(size_t bytes) { mStreamWindow = bytes; }

    // The reader's loop over in, on the calling thread; returns when the
    // stream ends or fails. cb is told of a failure unless closing.
    void ThreadReadStream(InputStream* in, DispatcherCallback* cb);

private:
    friend class StreamedReplyInputStream;
    ~SyncDispatcher();

    static void* readerEntry(void* arg);

    // The header of the next message; true when the stream ended first.
    // A time-out before its first byte passes on.
    bool readZYTPMsg(InputStream* in, tZYTPHdr* hdr);
    // After a read time-out: false when closing (the normal end), throws
    // when a request has waited too long, else true (read on).
    bool silenceTolerated(const TimeoutIOException& e);
    void routeMessage(const tZYTPHdr& hdr, ReadAheadInputStream* in);
    void handOver(ManagementHandlerCallback* handler, const tZYTPHdr& hdr,
                  ReadAheadInputStream* in);
    void readZYTPHeader(const tZYTPHdr& hdr, ReadAheadInputStream* in);
    void readZYTPBody(const tZYTPHdr& hdr, ReadAheadInputStream* in);
    void skipPayload(int len, ReadAheadInputStream* in);
    void forgetEntry(int seq);
    // One wait for the reply of seq, at most ms when not negative; the map
    // lock is held.
    void waitForReply(std::unique_lock<std::mutex>& lock, int seq, long long ms);
    // One wait of a reader of seq's reply until ready(entry) or a failure:
    // the stop check and the deadline as getReply has them (the entry is
    // then given up). The map lock is held.
    void awaitReply(std::unique_lock<std::mutex>& lock, int seq, unsigned generation,
                    const RealDeadline& deadline, long long waitMs,
                    const std::function<bool()>& stopped,
                    const std::function<bool(const replyMapData_t&)>& ready);
    // The next bytes of a streamed reply into into (emptied first); false
    // at its end. Waits as getReply does.
    bool takeStreamed(int seq, unsigned generation, std::string& into, long long waitMs,
                      const std::function<bool()>& stopped);
    // Reader thread, map lock held: waits while the streamed reply of seq
    // holds a window of unread bytes.
    void waitForRoom(std::unique_lock<std::mutex>& lock, int seq);
    // Whether a thread waits for a reply other than seq's.
    bool othersAwaited(int seq) const;
    // Reader thread: wakes the waiters whose replies have come, before it
    // may wait itself.
    void wakeWaiters();
    // Reader thread: the map lock, taken if it is not held yet.
    std::unique_lock<std::mutex>& mapLockOfReader();
    // Reader thread, before it may wait: lets go of the map lock, then
    // wakes the waiters.
    void letGoOfMap();
    void endReading(bool failed, const std::string& why, DispatcherCallback* cb);
    // The count asked for, or 0 when the stream ended first.
    static int readFully(char* buf, int len, InputStream* in);
    static void readPayload(char* buf, int len, InputStream* in);
    static uint16_t convertToShort(const char* b);

    std::mutex mMapLock;  // the map, its entries, mFailed, mNextSeq, mGeneration, mAwaited
    std::condition_variable mReplyCond;
    std::map<int, replyMapData_t> mReplyMap;
    int mNextSeq = 1;
    bool mFailed = false;
    std::map<int, int> mAwaited;  // seq -> threads waiting for its reply
    // A reply somebody waits for is complete; the reader wakes the waiters
    // once it has taken what one read brought. The reader thread's alone.
    bool mWakeDue = false;
    // The reader's hold of the map lock, kept across the reply messages of
    // one read. The reader thread's alone.
    std::unique_lock<std::mutex>* mReaderHold = nullptr;
    // Counts connections, so a waiter of an earlier one never takes a reply
    // of a later one that reuses its number.
    unsigned mGeneration = 0;
    size_t mMaxReplyBytes = kMaxReplyBytes;
    size_t mStreamWindow = kStreamWindow;
    // The reader waits for a streamed reply's user to read (mRoomCond);
    // stop lets it go (mReleaseReader). Under the map lock.
    std::condition_variable mRoomCond;
    bool mReaderWaits = false;
    bool mReleaseReader = false;

    std::mutex mRequestLock;
    std::mutex mConnectionLock;
    LinkActivity mActivity;
    std::unique_ptr<SSLInputStreamWrapper> mInWrapper;
    std::unique_ptr<SSLOutputStreamWrapper> mOutWrapper;

    std::atomic<unsigned> mReplyEvents{0};
    std::atomic<bool> mClosing{false};
    std::atomic<time_t> mLastRequest{0};
    pthread_t mReader = 0;  // owner's thread only

    ManagementHandlerCallback* mMngHandler = nullptr;     // not owned
    ManagementHandlerCallback* mTunnelHandler = nullptr;  // not owned

    std::mutex mRefLock;
    int mRefCount = 0;
    bool mDestroyPending = false;
};

// One synchronous request being written. Made by createRequest; its user
// writes the body to getOutputStream(), closes it and deletes it.
class Request {
public:
    Request(int seq, ZYTPOutputStream* stream, SyncDispatcher* dispatcher);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    OutputStream* getOutputStream();
    int getSeq() const { return mSeq; }
    // Ends the request on the wire and releases the user's reference. Once.
    // Without flush the request waits in the connection's buffer, so that
    // the requests a sender has ready go out together: the buffer is sent
    // when full, by any flush, and before any thread waits for a reply.
    void close(bool flush = true);

private:
    ZYTPOutputStream* mStream;  // owned
    SyncDispatcher* mDispatcher;
    bool mClosed = false;
    int mSeq;
};

// One complete reply. Made by getReply; its user reads the body, closes it
// and deletes it.
class Reply {
public:
    Reply(int seq, InputStream* stream, SyncDispatcher* dispatcher);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    InputStream* getInputStream() { return mStream; }
    int getSeq() const { return mSeq; }
    // Releases the reply and the user's reference. Once.
    void close();

private:
    InputStream* mStream;  // owned
    SyncDispatcher* mDispatcher;
    bool mClosed = false;
    int mSeq;
};
