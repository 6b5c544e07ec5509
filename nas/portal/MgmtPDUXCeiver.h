#pragma once

#include <pthread.h>

#include "libaapi/AAPIChannels.h"
#include "libagent/MsgQueue.h"
#include "nas/portal/DispatcherCallbacks.h"

class SyncDispatcher;

// The bridge between a portal connection, read by the multiplexer's reader
// thread and written under its request lock, and the event loop's AAPI
// engine and tunnel, which never wait. Each queued item is one whole ZYTP
// message (header in wire order, then the payload).

// Received messages: filled by the reader thread, which waits while the
// queue is full, so a slow event loop holds the connection back instead of
// losing messages; drained by the event loop through readPDU.
class MgmtPDURcvr : public AsyncPDURcvr, public ManagementHandlerCallback {
public:
    static const int kQueueLimit = 15;

    MgmtPDURcvr();
    ~MgmtPDURcvr() override;
    MgmtPDURcvr(const MgmtPDURcvr&) = delete;
    MgmtPDURcvr& operator=(const MgmtPDURcvr&) = delete;

    // Event loop: 1 and the oldest message (interest 0); -1 when none is
    // waiting (interest 1); 0 once terminated. Never waits.
    int readPDU(uskb*& pdu, int& interest) override;
    // Readable while messages wait.
    int getFD() override;

    // Reader thread: queues the message, waiting for room. Throws
    // IOException "Management queue has been shut down" once terminated;
    // the message is then still the caller's.
    void handleMsg(uskb* pdu) override;
    // Any thread: the connection's reading side has ended.
    void terminated() override;

private:
    MsgQueue mQueue;
};

// Messages to send: queued by the event loop, written to the connection by
// a transmit thread of its own.
class MgmtPDUXmitter : public AsyncPDUXmitter {
public:
    static const int kQueueLimit = 3;

    explicit MgmtPDUXmitter(SyncDispatcher* dispatcher);
    // Stops a running transmit thread.
    ~MgmtPDUXmitter() override;
    MgmtPDUXmitter(const MgmtPDUXmitter&) = delete;
    MgmtPDUXmitter& operator=(const MgmtPDUXmitter&) = delete;

    // Owner's thread: the transmit thread, with asynchronous signals blocked.
    void start();
    // Owner's thread: closes the queue and waits for the thread to end.
    void stop();

    // Event loop: 1 when queued (the queue owns it; interest 0); -1 when
    // the queue is full (the caller keeps it; interest 1: getFD becomes
    // readable when room is made); -2 once the queue is closed.
    int write(uskb* pdu, int& interest) override;
    // Never needed: write takes a whole message or nothing.
    int poll(int& interest) override;
    int getFD() override;

    static void* threadFunc(void* self);

private:
    void writeLoop();

    MsgQueue mQueue;
    pthread_t mThread = 0;
    SyncDispatcher* mDispatcher;  // not owned
};
