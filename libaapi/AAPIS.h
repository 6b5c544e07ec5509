#pragma once

#include <exception>
#include <list>
#include <memory>
#include <string>

#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPIRequest.h"

class DBException;
class DBExceptions;
class uskb;

// The responder framework of the server side: a responder serves one
// request, made for it by the factory of the response map's first matching
// entry, and answers through the connection's AAPIResponseChannel. Main
// thread only.

// The base of responders. The connection calls the four request operations;
// each runs its virtual counterpart behind a guard, so no exception reaches
// the connection: one that escapes is logged and the response aborted.
class AAPISResponder {
public:
    AAPISResponder() = default;
    virtual ~AAPISResponder();

    void startRequset(AAPIRequest* request, AAPIResponseChannel* channel);
    // segment passes to the responder.
    void rcvRequestBody(uskb* segment);
    void endRequest();
    // The request is being dropped; afterwards the responder is idle.
    void abortRequest();
    // Seconds the connection waits for the answer; at least 1.
    unsigned getTimeout();
    void reset();

    AAPIRequest* getCurRequest() const { return mCurRequest; }
    AAPIResponseChannel* getRespChannel() const { return mChannel; }

    AAPISResponder(const AAPISResponder&) = delete;
    AAPISResponder& operator=(const AAPISResponder&) = delete;

protected:
    virtual void doStart() = 0;
    virtual void doRcvBody(uskb* segment) = 0;
    virtual void doEnd() = 0;
    virtual void doAbort() = 0;
    virtual unsigned doGetTimeout() { return 60; }

private:
    void handleStdException(const char* name, const std::exception& e, bool abort);
    void handleUnkException(const char* name, bool abort);
    void abandon(bool abort);

    AAPIRequest* mCurRequest = nullptr;       // not owned
    AAPIResponseChannel* mChannel = nullptr;  // not owned
};

// Makes the responders of one map entry.
class AAPISResponderFactory {
public:
    virtual ~AAPISResponderFactory() = default;
    // A new responder (the caller owns it) or null.
    virtual AAPISResponder* create(eAAPIMethod method, const std::string& prefix) = 0;
    // True: serves only requests that carry a session.
    virtual bool needSession() { return true; }
    // True: the prefix must equal the whole URI.
    virtual bool exactMatch() { return false; }
};

// The work of a synchronous responder: fills in the response before it
// returns.
class AAPISCommand {
public:
    virtual ~AAPISCommand() = default;
    virtual void operator()(const AAPIRequest& request, const std::string& body,
                            AAPIResponse& response, std::string& responseBody) = 0;
};

// What an asynchronous command answers through: exactly one call.
class AAPISAsyncResponseIface {
public:
    virtual void sendResponse(const AAPIResponse& response, const std::string& body) = 0;
    virtual void abortResponse() = 0;

protected:
    ~AAPISAsyncResponseIface() = default;
};

// The work of an asynchronous responder: answers through responder, before
// handleRequest returns or later; may set timeout, the seconds the
// connection waits for the answer.
class AAPISAsyncCommand {
public:
    virtual ~AAPISAsyncCommand() = default;
    virtual void handleRequest(const AAPIRequest& request, const std::string& body,
                               unsigned& timeout, AAPISAsyncResponseIface* responder) = 0;
    // Abandons the work; no answer is given for it afterwards.
    virtual void abortRequest() = 0;
};

// A fixed answer: a code and an error report made at construction.
class StaticResponse : public AAPISCommand {
public:
    StaticResponse(eAAPIRc code, int reportCode, const std::string& text);
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;

private:
    AAPIResponse mResponse;
    std::string mBody;
};

// The fallback factories of the default map.
class DefaultGetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DefaultSetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DefaultNoSessionFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
    bool needSession() override { return false; }
};

// Picks the factory for a request: the entry added last is found first.
class AAPISResponseMap {
public:
    AAPISResponseMap();
    ~AAPISResponseMap();

    // The map owns factory.
    void addFactory(eAAPIMethod method, const std::string& prefix, AAPISResponderFactory* factory);
    // A new responder from the first matching entry's factory (null
    // included: the search stops there), or null when none matches.
    AAPISResponder* getResponder(AAPIRequest* request);

    AAPISResponseMap(const AAPISResponseMap&) = delete;
    AAPISResponseMap& operator=(const AAPISResponseMap&) = delete;

private:
    struct impl;
    std::unique_ptr<impl> mImpl;
};

// The process's response map, with its fallback entries; made on the first
// call and never destroyed. Null only when it could not be allocated.
AAPISResponseMap* getDefaultResponseMap();

// Adds the fallback entries of the default map to map: without a session
// 401, GET 404, any other method 500.
void addFallbackFactories(AAPISResponseMap* map);

// The error reports that every failed request carries: an object of class
// "ErrorReport" (none for code 0) with "rc", "msg" and, when made from
// database errors, "errors"; each returned as XML text.
class AAPISUtil {
public:
    AAPISUtil() = delete;
    static std::string createRcResponse(int rc, std::string msg);
    static std::string createRcResponse(int rc, DBException& exception);
    static std::string createRcResponse(int rc, DBExceptions& exceptions);
};
