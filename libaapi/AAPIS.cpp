/*
 * Guards responders against escaping exceptions, picks a responder for each request and builds the
 * XML error reports. A request is matched against the map's entries, newest first, and the chosen
 * factory makes the responder. That responder is then driven from start through body segments to
 * end, or is aborted. Its current request and channel are the state the guards share: they are set
 * at the start and cleared by reset. The fallback entries lie at the back of the default map, so
 * whatever is registered later is tried before them.
 */
#include "libaapi/AAPIS.h"

#include <new>

#include "common/Dlog.h"
#include "common/uskb.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DataSet.h"
#include "libaapi/AAPISSyncResponder.h"

// ---- AAPISResponder ---------------------------------------------------------

AAPISResponder::~AAPISResponder() = default;

void AAPISResponder::startRequset(AAPIRequest* request, AAPIResponseChannel* channel) {
    try {
        RS_ASSERT_TEXT(mCurRequest == nullptr, "mCurRequest==NULL");
        // Both pointers are stored before doStart runs: doStart can read them through the getters,
        // and if it throws, the guard still knows which request to abort on which channel.
        mCurRequest = request;
        mChannel = channel;
        doStart();
    } catch (const std::exception& e) {
        handleStdException("startRequset", e, true);
    } catch (...) {
        handleUnkException("startRequset", true);
    }
}

void AAPISResponder::rcvRequestBody(uskb* segment) {
    try {
        doRcvBody(segment);
    } catch (const std::exception& e) {
        handleStdException("rcvRequestBody", e, true);
    } catch (...) {
        handleUnkException("rcvRequestBody", true);
    }
}

void AAPISResponder::endRequest() {
    try {
        doEnd();
    } catch (const std::exception& e) {
        handleStdException("endRequest", e, true);
    } catch (...) {
        handleUnkException("endRequest", true);
    }
}

void AAPISResponder::abortRequest() {
    try {
        doAbort();
    } catch (const std::exception& e) {
        // Passing false keeps the channel out of it: the connection is already dropping this
        // request, so it must not be told to abort the response as well.
        handleStdException("abortRequest", e, false);
    } catch (...) {
        handleUnkException("abortRequest", false);
    }
    // This runs after a normal doAbort and after a caught exception alike. In the second case
    // abandon has already cleared the pointers, and clearing them twice does no harm.
    reset();
}

unsigned AAPISResponder::getTimeout() {
    unsigned t = doGetTimeout();
    // A subclass may return 0, which becomes 1; the default of 60 passes through unchanged.
    return t == 0 ? 1 : t;
}

void AAPISResponder::reset() {
    mCurRequest = nullptr;
    mChannel = nullptr;
}

// Logging comes first because abandon clears mCurRequest, which the log line needs for the
// request's text.
void AAPISResponder::handleStdException(const char* name, const std::exception& e, bool abort) {
    DlogFunc(1, "BUG in %s: exception thrown", name);
    DlogFunc(1, "Request: %s", mCurRequest ? mCurRequest->toString().c_str() : "not set");
    DlogFunc(1, "Error: %s", e.what());
    abandon(abort);
}

void AAPISResponder::handleUnkException(const char* name, bool abort) {
    DlogFunc(1, "BUG in %s: unknown exception thrown", name);
    DlogFunc(1, "Request: %s", mCurRequest ? mCurRequest->toString().c_str() : "not set");
    abandon(abort);
}

// Copies the pointers and clears the members before calling the channel, so a call that comes back
// into this responder finds it idle. No member is touched after abortResponse. With no request or
// no channel there is nobody to tell, and only the reset happens.
void AAPISResponder::abandon(bool abort) {
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    reset();
    if (abort && request && channel) channel->abortResponse(request);
}

// ---- Fixed answers ----------------------------------------------------------

StaticResponse::StaticResponse(eAAPIRc code, int reportCode, const std::string& text)
    : mResponse(code), mBody(AAPISUtil::createRcResponse(reportCode, text)) {}

// The report was built once in the constructor; each call copies it out and ignores the request
// and its body.
void StaticResponse::operator()(const AAPIRequest&, const std::string&, AAPIResponse& response,
                                std::string& responseBody) {
    response = mResponse;
    responseBody = mBody;
}

namespace {

// Builds the command and the responder around it. Until both exist the command belongs to the
// unique_ptr here, which frees it if the responder cannot be allocated. Returns null when either
// allocation fails.
AAPISResponder* staticResponder(eAAPIRc code, int reportCode, const char* text) {
    std::unique_ptr<StaticResponse> command(new (std::nothrow)
                                                StaticResponse(code, reportCode, text));
    AAPISResponder* responder =
        command ? new (std::nothrow) AAPISSyncResponder(command.get()) : nullptr;
    if (!responder) {
        DlogFunc(1, "API Responder: out of memory");
        return nullptr;
    }
    // The responder holds the command from here on; without the release it would be left with a
    // deleted object.
    command.release();
    return responder;
}

}  // namespace

AAPISResponder* DefaultGetResponderFactory::create(eAAPIMethod, const std::string&) {
    return staticResponder(AAPI_RC_NOT_FOUND, 1, "Not Found");
}

AAPISResponder* DefaultSetResponderFactory::create(eAAPIMethod, const std::string&) {
    return staticResponder(AAPI_RC_ERROR, 1, "Unknown URI");
}

AAPISResponder* DefaultNoSessionFactory::create(eAAPIMethod, const std::string&) {
    // The -1 goes into the report's "rc" only; the code of the response itself is the first
    // argument.
    return staticResponder(AAPI_RC_NOT_LOGGED_IN, -1, "Not logged in");
}

// ---- The response map ---------------------------------------------------------

struct AAPISResponseMap::impl {
    struct entry {
        eAAPIMethod method;
        std::string prefix;
        std::unique_ptr<AAPISResponderFactory> factory;
    };
    std::list<entry> entries;  // the latest first
};

AAPISResponseMap::AAPISResponseMap() : mImpl(new impl) {}

// Takes entries off the front, so the factory added last is destroyed first.
AAPISResponseMap::~AAPISResponseMap() {
    while (!mImpl->entries.empty()) mImpl->entries.pop_front();
}

void AAPISResponseMap::addFactory(eAAPIMethod method, const std::string& prefix,
                                  AAPISResponderFactory* factory) {
    // Inserting at the front is what gives later entries precedence: a GET entry for "/" added
    // after the fallbacks hides the GET fallback for requests that carry a session.
    mImpl->entries.push_front(impl::entry{method, prefix,
                                          std::unique_ptr<AAPISResponderFactory>(factory)});
}

AAPISResponder* AAPISResponseMap::getResponder(AAPIRequest* request) {
    const std::string& uri = request->uri();
    for (impl::entry& e : mImpl->entries) {
        if (e.method != request->getMethod()) continue;
        // The prefix test compares text, not path segments: "/config" matches "/config/x" and
        // "/configs" alike. A URI shorter than the prefix does not match, because compare then
        // sees strings of different length.
        bool matches = e.factory->exactMatch() ? uri == e.prefix : uri.compare(0, e.prefix.size(), e.prefix) == 0;
        if (!matches) continue;
        // Skipping instead of failing lets the search go on to an entry that needs no session,
        // which is how a request without one reaches the "Not logged in" answer.
        if (!request->getSession() && e.factory->needSession()) continue;
        return e.factory->create(request->getMethod(), e.prefix);
    }
    return nullptr;
}

AAPISResponseMap* getDefaultResponseMap() {
    static AAPISResponseMap* sMap = nullptr;
    if (sMap) return sMap;
    std::unique_ptr<AAPISResponseMap> map(new (std::nothrow) AAPISResponseMap());
    if (!map) {
        DlogFunc(1, "%s:out of memory", "getDefaultResponseMap");
        return nullptr;
    }
    addFallbackFactories(map.get());
    // The pointer is published only after the fallbacks are in. After a failed allocation it stays
    // null, so the next call tries again.
    sMap = map.release();
    return sMap;
}

void addFallbackFactories(AAPISResponseMap* map) {
    const eAAPIMethod methods[] = {AAPI_GET, AAPI_PUT, AAPI_DELETE, AAPI_POST};
    // These go in first and so end up behind the entries below. A GET with a session stops at the
    // DefaultGetResponderFactory entry; a GET without one skips it, since that factory needs a
    // session, and lands here. Adding them last would answer "Not logged in" to logged-in requests
    // too.
    for (eAAPIMethod m : methods) map->addFactory(m, "/", new DefaultNoSessionFactory());
    map->addFactory(AAPI_GET, "/", new DefaultGetResponderFactory());
    map->addFactory(AAPI_PUT, "/", new DefaultSetResponderFactory());
    map->addFactory(AAPI_DELETE, "/", new DefaultSetResponderFactory());
    map->addFactory(AAPI_POST, "/", new DefaultSetResponderFactory());
}

// ---- Error reports --------------------------------------------------------------

namespace {

DataSet reportObject(int rc) {
    return DataSet(DataSet::OBJECT, rc != 0 ? "ErrorReport" : nullptr, nullptr, false);
}

}  // namespace

std::string AAPISUtil::createRcResponse(int rc, std::string msg) {
    DataSet report = reportObject(rc);
    report.setAttribute("rc", DataSet(rc));
    report.setAttribute("msg", DataSet(msg.c_str()));
    return DataSet::toXML(report);
}

std::string AAPISUtil::createRcResponse(int rc, DBException& exception) {
    DataSet report = reportObject(rc);
    report.setAttribute("rc", DataSet(rc));
    report.setAttribute("msg", DataSet(exception.details().c_str()));
    DataSet errors(DataSet::LIST, nullptr, nullptr, false);
    // Even a single exception is put into a list, so a reader of the report can treat "errors" as
    // a list whichever overload made it.
    errors.add(exception.toDataSet());
    report.setAttribute("errors", errors);
    return DataSet::toXML(report);
}

std::string AAPISUtil::createRcResponse(int rc, DBExceptions& exceptions) {
    DataSet errors = exceptions.toDataSet();
    DataSet report = reportObject(rc);
    report.setAttribute("rc", DataSet(rc));
    std::string msg = exceptions.details();
    // With exactly one error, its own "desc" replaces the summary as "msg". With two or more, or
    // when "desc" is absent or null, the text from details() stays.
    if (errors.length() == 1) {
        DataSet only = errors.get(0);
        if (only.isExist("desc")) {
            DataSet desc = only.get("desc");
            if (desc != DataSet::NullDataSet) msg = desc.value();
        }
    }
    report.setAttribute("msg", DataSet(msg.c_str()));
    report.setAttribute("errors", errors);
    return DataSet::toXML(report);
}
