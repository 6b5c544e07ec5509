/*
 * Supplies scripted partners for both sides of an exchange: commands and factories made from
 * functions, responders that answer at once or only when told, and a client channel that counts
 * what it hears. The responders reply through their response channel in the order start, body,
 * end, and free the request segments they are given. A SilentResponder reports into a Journal
 * owned by the test, so the counts can still be read after the responder is gone.
 */
#pragma once

// Responders and channels for the engine's tests.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/uskb.h"
#include "libaapi/AAPIS.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/tests/Segments.h"

namespace conntest {

// A synchronous command from a function.
class FnCommand : public AAPISCommand {
public:
    typedef std::function<void(const AAPIRequest&, const std::string&, AAPIResponse&, std::string&)> Fn;
    explicit FnCommand(Fn fn) : mFn(std::move(fn)) {}
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override {
        mFn(request, body, response, responseBody);
    }

private:
    Fn mFn;
};

// Answers 200 with "<method> <uri>|<body>".
inline AAPISCommand* echoCommand() {
    return new FnCommand([](const AAPIRequest& r, const std::string& body, AAPIResponse& resp,
                            std::string& out) {
        resp.setRc(AAPI_RC_OK);
        out = r.toString() + "|" + body;
    });
}

// A factory from a function; serves requests with or without a session.
class FnFactory : public AAPISResponderFactory {
public:
    typedef std::function<AAPISResponder*()> Fn;
    explicit FnFactory(Fn fn) : mFn(std::move(fn)) {}
    // Both arguments are ignored; what is created depends on the function alone.
    AAPISResponder* create(eAAPIMethod, const std::string&) override { return mFn(); }
    bool needSession() override { return false; }

private:
    Fn mFn;
};

// What the silent responders saw, shared by all of one test.
struct Journal {
    int started = 0;
    int ended = 0;
    int aborted = 0;
    int deleted = 0;
    // Responders that have started and are not yet destroyed, in the order they started.
    std::vector<AAPISResponder*> live;
};

// Never answers on its own; the test answers through answer().
class SilentResponder : public AAPISResponder {
public:
    // The journal is held by reference and must outlive the responder, whose destructor still
    // writes to it.
    SilentResponder(Journal& j, unsigned timeout) : mJ(j), mTimeout(timeout) {}
    ~SilentResponder() override {
        ++mJ.deleted;
        // A responder destroyed before doStart ran was never entered in live, so the search may
        // find nothing.
        for (auto it = mJ.live.begin(); it != mJ.live.end(); ++it)
            if (*it == this) {
                mJ.live.erase(it);
                break;
            }
    }
    void answer(const std::string& body) {
        AAPIResponse r(AAPI_RC_OK);
        getRespChannel()->startResponse(getCurRequest(), &r);
        // The body goes out as one segment, so an empty string still makes a call, with a buffer
        // of length zero.
        getRespChannel()->sendResponseBody(getCurRequest(), segmentOf(body), nullptr);
        getRespChannel()->endResponse(getCurRequest());
    }

protected:
    void doStart() override {
        ++mJ.started;
        mJ.live.push_back(this);
    }
    void doRcvBody(uskb* segment) override { delete segment; }
    void doEnd() override { ++mJ.ended; }
    void doAbort() override { ++mJ.aborted; }
    unsigned doGetTimeout() override { return mTimeout; }

private:
    Journal& mJ;
    unsigned mTimeout;
};

// Answers completely from inside startRequset, before the request's body.
class EagerResponder : public AAPISResponder {
protected:
    void doStart() override {
        AAPIResponse r(AAPI_RC_OK);
        getRespChannel()->startResponse(getCurRequest(), &r);
        getRespChannel()->sendResponseBody(getCurRequest(), segmentOf("early"), nullptr);
        getRespChannel()->endResponse(getCurRequest());
    }
    // Segments that arrive after the answer is complete still have to be freed here.
    void doRcvBody(uskb* segment) override { delete segment; }
    void doEnd() override {}
    void doAbort() override {}
};

// Records what a buffered client channel hears.
class BufferedChannel : public AAPIBufferedResponseChannel {
public:
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response,
                     const std::string& body) override {
        ++responses;
        lastRequest = request;
        code = response.getRc();
        // The parameter hides the member of the same name, hence the explicit this.
        this->body = body;
        // Runs last, so that the callback already sees the new count, code and body.
        if (onResponse) onResponse(request);
    }
    void abortResponse(const AAPIRequest* request) override {
        // The code and body keep the values of an earlier response, so an abort shows in the
        // counter and not in them.
        ++aborts;
        lastRequest = request;
        if (onAbort) onAbort(request);
    }
    unsigned int maxBodySize() override { return max; }

    int responses = 0;
    int aborts = 0;
    int code = -1;
    std::string body;
    const AAPIRequest* lastRequest = nullptr;
    unsigned max = 102400;
    std::function<void(const AAPIRequest*)> onResponse;
    std::function<void(const AAPIRequest*)> onAbort;
};

}  // namespace conntest
