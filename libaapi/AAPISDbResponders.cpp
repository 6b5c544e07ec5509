/*
 * Serves database reads, writes, removals and commands through the session of each request. GET,
 * PUT and DELETE do their work in one call and fill in the response before returning. POST hands
 * itself to the session as the receiver of the outcome and answers from whichever callback
 * arrives, possibly before executeOngoing returns. A failed change is rolled back, because the
 * session outlives the request and its next commit would otherwise include the leftovers.
 * Exceptions become XML reports.
 */
#include "libaapi/AAPISDbResponders.h"

#include <new>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISSyncResponder.h"

namespace {

// Inside a catch block of Exception: the report with code 1 made from the
// exception in flight; noSuchKey tells whether it named a missing list key.
std::string reportOfCurrent(bool* noSuchKey = nullptr) {
    try {
        // Rethrowing lets one function sort the exception by type for all the commands.
        // NoSuchKeyEx has to be caught before DBException, its base, or the flag would never be
        // set.
        throw;
    } catch (DBExceptions& e) {
        return AAPISUtil::createRcResponse(1, e);
    } catch (NoSuchKeyEx& e) {
        if (noSuchKey) *noSuchKey = true;
        return AAPISUtil::createRcResponse(1, static_cast<DBException&>(e));
    } catch (DBException& e) {
        return AAPISUtil::createRcResponse(1, e);
    } catch (Exception& e) {
        return AAPISUtil::createRcResponse(1, e.details());
    }
}

// A refused commit: the session discarded the transaction already, unless
// it refused before trying; either way nothing may stay pending.
void answerRefusedCommit(NASSession* session, AAPIResponse& response, std::string& body) {
    // The text is fetched before the rollback, so that the rollback cannot affect what is
    // reported.
    std::string error = session->getError();
    session->rollback();
    response.setRc(AAPI_RC_ERROR);
    body = AAPISUtil::createRcResponse(1, error);
}

// Makes a responder of either kind around a new command. The unique_ptr keeps the command until
// the responder exists, so a failed second allocation leaks nothing; null is returned if either
// one fails.
template <class Responder, class Command>
AAPISResponder* makeResponder(unsigned maxBody) {
    std::unique_ptr<Command> command(new (std::nothrow) Command());
    Responder* responder = command ? new (std::nothrow) Responder(command.get()) : nullptr;
    if (!responder) {
        DlogFunc(1, "API Responder Error: out of memory");
        return nullptr;
    }
    command.release();
    responder->setMaxRequestBodyLen(maxBody);
    return responder;
}

}  // namespace

void registerAAPISDbFactories() { registerAAPISDbFactories(getDefaultResponseMap()); }

void registerAAPISDbFactories(AAPISResponseMap* map) {
    // The default map is null when it could not be allocated; nothing is registered then.
    if (!map) return;
    std::unique_ptr<AAPISResponderFactory> get(new (std::nothrow) DbGetResponderFactory());
    std::unique_ptr<AAPISResponderFactory> set(new (std::nothrow) DbSetResponderFactory());
    std::unique_ptr<AAPISResponderFactory> post(new (std::nothrow) DbPostResponderFactory());
    std::unique_ptr<AAPISResponderFactory> del(new (std::nothrow) DbDelResponderFactory());
    // All four are allocated before the first is added, so a failure leaves the map as it was,
    // never with only some methods served.
    if (!get || !set || !post || !del) {
        DlogFunc(1, "%s:out of memory", "registerAAPISDbFactories");
        return;
    }
    // Added in front of the entries already there, these win for requests with a session. They
    // keep the default needSession of true, so requests without one still fall through to the
    // fallback.
    map->addFactory(AAPI_GET, "/", get.release());
    map->addFactory(AAPI_PUT, "/", set.release());
    map->addFactory(AAPI_POST, "/", post.release());
    map->addFactory(AAPI_DELETE, "/", del.release());
}

AAPISResponder* DbGetResponderFactory::create(eAAPIMethod, const std::string&) {
    // The maximum is 0 because DbGetCommand makes no use of a body.
    return makeResponder<AAPISSyncResponder, DbGetCommand>(0);
}

AAPISResponder* DbSetResponderFactory::create(eAAPIMethod, const std::string&) {
    return makeResponder<AAPISSyncResponder, DbSetCommand>(AAPISBody::kDefaultMax);
}

AAPISResponder* DbDelResponderFactory::create(eAAPIMethod, const std::string&) {
    return makeResponder<AAPISSyncResponder, DbDelCommand>(AAPISBody::kDefaultMax);
}

AAPISResponder* DbPostResponderFactory::create(eAAPIMethod, const std::string&) {
    // POST takes the asynchronous responder, since its command may finish long after the body has
    // arrived.
    return makeResponder<AAPISAsyncBResponder, DbPostCommand>(AAPISBody::kDefaultMax);
}

// ---- GET, PUT, DELETE ---------------------------------------------------------

void DbGetCommand::operator()(const AAPIRequest& request, const std::string&,
                              AAPIResponse& response, std::string& responseBody) {
    try {
        DataSet value = request.getSession()->get(request.uri().c_str());
        responseBody = DataSet::toXML(value);
        response.setRc(AAPI_RC_OK);
    } catch (const Exception&) {
        responseBody = reportOfCurrent();
        // Any failure to read is answered as not found, whatever its type, so the noSuchKey flag
        // is not asked for. Nothing was changed, hence no rollback.
        response.setRc(AAPI_RC_NOT_FOUND);
    }
}

void DbSetCommand::operator()(const AAPIRequest& request, const std::string& body,
                              AAPIResponse& response, std::string& responseBody) {
    NASSession* session = request.getSession();
    try {
        DataSet value = DataSet::fromXML(body);
        // The path that set returns, not the URI, is used below to read the value back.
        std::string path = session->set(request.uri().c_str(), &value);
        if (!session->commit()) {
            answerRefusedCommit(session, response, responseBody);
            return;
        }
        // Reading after the commit makes the reply show what the database now holds rather than an
        // echo of the body.
        responseBody = DataSet::toXML(session->get(path.c_str()));
        response.setRc(AAPI_RC_OK);
    } catch (const Exception&) {
        session->rollback();
        responseBody = reportOfCurrent();
        response.setRc(AAPI_RC_ERROR);
    }
}

void DbDelCommand::operator()(const AAPIRequest& request, const std::string&,
                              AAPIResponse& response, std::string& responseBody) {
    NASSession* session = request.getSession();
    try {
        // The old value is read first because it becomes the reply, and it can no longer be read
        // once removed. A missing key that throws here does so before anything has changed.
        DataSet old = session->get(request.uri().c_str());
        session->remove(request.uri().c_str());
        if (!session->commit()) {
            answerRefusedCommit(session, response, responseBody);
            return;
        }
        responseBody = DataSet::toXML(old);
        response.setRc(AAPI_RC_OK);
    } catch (const Exception&) {
        session->rollback();
        bool noSuchKey = false;
        responseBody = reportOfCurrent(&noSuchKey);
        // Only a missing list key counts as not found; other exceptions give the general error
        // code.
        response.setRc(noSuchKey ? AAPI_RC_NOT_FOUND : AAPI_RC_ERROR);
    }
}

// ---- POST -------------------------------------------------------------------------

DbPostCommand::~DbPostCommand() = default;

// Makes the command idle. The callbacks check these pointers, so an outcome that arrives
// afterwards sends nothing.
void DbPostCommand::reset() {
    mExecCmd = nullptr;
    mRespIface = nullptr;
    mRequest = nullptr;
}

void DbPostCommand::handleRequest(const AAPIRequest& request, const std::string& body,
                                  unsigned& timeout, AAPISAsyncResponseIface* responder) {
    RS_ASSERT_TEXT(!mExecCmd, "!mExecCmd");
    RS_ASSERT_TEXT(!mRespIface, "!mRespIface");
    RS_ASSERT_TEXT(!mRequest, "!mRequest");
    // Both must be set before executeOngoing, which may report the outcome through this object
    // before it returns.
    mRespIface = responder;
    mRequest = &request;
    NASSession* session = request.getSession();
    try {
        DataSet command = DataSet::fromXML(body);
        OnRequest(&request, command);
        // An outcome reported inside the call answers at once; null then.
        OngoingCommandIface* running = session->executeOngoing(request.uri().c_str(), &command, this);
        // When the outcome came inside the call, sendBack has already reset this object; mExecCmd
        // then has to stay null, and the timeout is left as it was.
        if (running) {
            mExecCmd = running;
            // Writes through the reference into the responder's own timeout, which its getTimeout
            // reports to the connection.
            timeout = running->getTimeout();
        }
    } catch (const Exception&) {
        session->rollback();
        bool noSuchKey = false;
        std::string report = reportOfCurrent(&noSuchKey);
        sendBack(AAPIResponse(noSuchKey ? AAPI_RC_NOT_FOUND : AAPI_RC_ERROR), report);
    }
}

void DbPostCommand::cmdComplete(DataSet result) {
    if (!RS_ASSERT_TEXT(mRequest, "mRequest")) {
        cmdAborted();
        return;
    }
    NASSession* session = mRequest->getSession();
    try {
        AAPIResponse response;
        std::string body;
        // The commit precedes the success code and the hooks, so success is reported only for
        // changes that were stored.
        if (!session->commit()) {
            answerRefusedCommit(session, response, body);
            sendBack(response, body);
            return;
        }
        response.setRc(AAPI_RC_OK);
        // The hooks surround the conversion: the first can still alter the result that becomes
        // XML, the second sees only the finished text.
        OnResponseDS(response, result);
        body = DataSet::toXML(result);
        OnResponseStr(response, body);
        sendBack(response, body);
    } catch (const Exception&) {
        session->rollback();
        std::string report = reportOfCurrent();
        sendBack(AAPIResponse(AAPI_RC_ERROR), report);
    }
}

void DbPostCommand::cmdError(int code, const std::string& text) {
    // The rollback goes before sendBack, which clears mRequest and with it the way to the session.
    if (RS_ASSERT_TEXT(mRequest, "mRequest")) mRequest->getSession()->rollback();
    sendBack(AAPIResponse(AAPI_RC_ERROR), AAPISUtil::createRcResponse(code, text));
}

void DbPostCommand::cmdAborted() {
    RS_ASSERT_TEXT(mRespIface, "mRespIface");
    AAPISAsyncResponseIface* iface = mRespIface;
    // Its pending changes must not ride on the shared session's next commit.
    NASSession* session = mRequest ? mRequest->getSession() : nullptr;
    // Request and interface were copied to locals first. Resetting before the rollback and the
    // abort means that a call coming back in finds the command idle.
    reset();
    if (session && !session->isMoribund()) session->rollback();
    if (iface) iface->abortResponse();
}

// Works in the opposite direction to cmdAborted: here the connection gives up and the session's
// command must be stopped, so no answer is sent.
void DbPostCommand::abortRequest() {
    RS_ASSERT_TEXT(mExecCmd, "mExecCmd");
    OngoingCommandIface* running = mExecCmd;
    NASSession* session = mRequest ? mRequest->getSession() : nullptr;
    // Resetting before abortCommand matters: if the running command reports its end from inside
    // that call, mRespIface is already null and no response goes out.
    reset();
    if (running) running->abortCommand();
    // Rolling back after the abort also discards changes made up to the moment the command
    // stopped. A session that reports itself moribund is left alone.
    if (session && !session->isMoribund()) session->rollback();
}

// Each answer leaves through here. The interface is copied and the state cleared before
// sendResponse, so no member is touched once the answer is out, and a second call finds no
// interface and sends nothing.
void DbPostCommand::sendBack(const AAPIResponse& response, const std::string& body) {
    RS_ASSERT_TEXT(mRespIface, "mRespIface");
    AAPISAsyncResponseIface* iface = mRespIface;
    reset();
    if (iface) iface->sendResponse(response, body);
}
