#pragma once

// The device's end of a portal connection for tests: a verified TLS
// connection to the test portal and a started dispatcher, with handlers
// that stand in for the management receive queue.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/tests/TLSTestPeer.h"
#include "common/uskb.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/TLVInputStream.h"
#include "nas/portal/TLVOutputStream.h"
#include "testportal/TestPortal.h"

namespace portaltest {

using testportal::TestPortal;

using Clock_ = std::chrono::steady_clock;

inline sockaddr_storage loopback() {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// Counts failure reports, and can run a reaction on the reader thread.
class FailureWatch : public DispatcherCallback {
public:
    void terminated() override {
        if (reaction) reaction();
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        cond.notify_all();
    }
    bool await(int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count > 0; });
    }
    std::function<void()> reaction;
    std::mutex mutex;
    std::condition_variable cond;
    int count = 0;
};

// A management handler with a queue of `room` messages that, like the real
// receive queue, makes the reader wait while it is full, until terminated.
class BlockingHandler : public ManagementHandlerCallback {
public:
    explicit BlockingHandler(size_t room) : mRoom(room) {}
    ~BlockingHandler() override {
        for (uskb* m : mQueue) delete m;
    }
    void handleMsg(uskb* msg) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [&] { return mQueue.size() < mRoom || mTerminated; });
        if (mTerminated) throw IOException("Management queue has been shut down");
        mQueue.push_back(msg);
        mCond.notify_all();
    }
    void terminated() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTerminated = true;
        mCond.notify_all();
    }
    bool awaitCount(size_t n, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mQueue.size() >= n; });
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (uskb* m : mQueue) out.emplace_back(reinterpret_cast<char*>(m->data()) + 6, m->len() - 6);
        return out;
    }

private:
    size_t mRoom;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<uskb*> mQueue;
    bool mTerminated = false;
};

// The connection's stream as the dispatcher sees it: counts the flushes
// that sent something (bytes written since the last flush).
class SendCountingStream : public OutputStream {
public:
    explicit SendCountingStream(OutputStream* below) : mBelow(below) {}
    void write(char* data, int len) override {
        mBelow->write(data, len);
        mUnflushed += len;
    }
    void flush() override {
        if (mUnflushed > 0) ++sends;
        mUnflushed = 0;
        mBelow->flush();
    }
    void close() override { mBelow->close(); }
    std::atomic<int> sends{0};

private:
    OutputStream* mBelow;
    std::atomic<long long> mUnflushed{0};
};

// The device's end: a verified TLS connection and a started dispatcher.
class PortalLinkFixture : public ::testing::Test {
protected:
    PortalLinkFixture() : ctx(TLSv1_CLIENT) {
        ctx.enableClientCertVerifyPolicy("/C=XX/O=Zylor Maker");
        ctx.loadTrustedCAs(pki.caFile().c_str());
    }
    ~PortalLinkFixture() override {
        if (d) tearDown();
    }

    void connect(ManagementHandlerCallback* mng = nullptr) {
        socket.reset(new SSLSocket(&ctx));
        sockaddr_storage a = loopback();
        socket->Connect(&a, portal.port());
        ASSERT_TRUE(tlstest::clientHandshake(socket->getSSL(), socket->getSocket()));
        socket->VerifyCert("portal.zylor.test");
        in.reset(new SSLInputStream(socket->getSSL()));
        out.reset(new SSLOutputStream(socket->getSSL()));
        conn = portal.awaitConnection();
        ASSERT_TRUE(conn);
        if (mng) d->setMngHandlerCallback(mng);
        counted.reset(new SendCountingStream(out.get()));
        d->start(in.get(), counted.get(), &failures);
    }

    // As the connector takes a connection down.
    void tearDown() {
        d->aboutToStop();
        socket->closeSocket();
        d->stop();
        d->destroy();
        d = nullptr;
    }

    // One request whose body is element tag holding content; its number.
    // Without flush it is left in the connection's buffer.
    int send(int tag, const std::string& content, bool flush = true) {
        d->increaseRefCounter();
        std::unique_ptr<Request> r(d->createRequest(nullptr));
        {
            TLVOutputStream body(tag, r->getSeq(), r->getOutputStream(), false);
            body.write(const_cast<char*>(content.data()), content.size());
            body.close();
        }
        r->close(flush);
        return r->getSeq();
    }

    // The content of the reply element, or the failure's text. via: a
    // dispatcher on which the caller has taken the reference already.
    std::string receive(int seq, SyncDispatcher* via = nullptr) {
        if (!via) {
            via = d;
            via->increaseRefCounter();
        }
        try {
            std::unique_ptr<Reply> r(via->getReply(seq));
            TLVInputStream reply(seq, r->getInputStream(), false);
            std::string content;
            char buf[5000];
            for (int i = 0; i < 100000 && !reply.eof(); ++i) {
                int n = reply.read(buf, sizeof(buf));
                if (n == 0) break;
                content.append(buf, n);
            }
            return content;
        } catch (const MsgException& e) {
            return "portal error " + std::to_string(e.getMsgErrorTagID()) + ": " + e.what();
        } catch (const Exception& e) {
            return e.what();
        }
    }

    tlstest::TestPKI pki;
    TestPortal portal{pki.leaf("portal.zylor.test")};
    SSLCtx ctx;
    std::unique_ptr<SSLSocket> socket;
    std::unique_ptr<SSLInputStream> in;
    std::unique_ptr<SSLOutputStream> out;
    std::unique_ptr<SendCountingStream> counted;
    std::shared_ptr<testportal::PortalConnection> conn;
    FailureWatch failures;
    SyncDispatcher* d = new SyncDispatcher;
};

}  // namespace portaltest
