#pragma once

#include <string>

#include "db/CmdResponseIface.h"
#include "db/DataSet.h"
#include "libaapi/AAPIS.h"

class OngoingCommandIface;

// The database over the management API: GET reads a path, PUT stores the
// body's value and commits, DELETE removes a list element and commits, POST
// runs the body's command object and commits what it changed. Each acts
// through the request's session; the URI is the database path and bodies
// are values in XML text. Every failure is answered with an error report.
// Main thread only.

// Adds the four factories at "/" in front of the default response map.
// Called once at start-up, before the local listener opens.
void registerAAPISDbFactories();
// The same for another map.
void registerAAPISDbFactories(AAPISResponseMap* map);

class DbGetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DbSetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DbDelResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DbPostResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(eAAPIMethod method, const std::string& prefix) override;
};

class DbGetCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};

class DbSetCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};

class DbDelCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};

// Runs a command through the session; the session tells its outcome, at
// once or later, through the CmdResponseIface part. One answer at most: an
// outcome after the answer or after an abort finds the command idle.
class DbPostCommand : public AAPISAsyncCommand, public CmdResponseIface {
public:
    DbPostCommand() = default;
    ~DbPostCommand() override;

    void handleRequest(const AAPIRequest& request, const std::string& body, unsigned& timeout,
                       AAPISAsyncResponseIface* responder) override;
    // The connection dropped the request: the running command is aborted and
    // what it left pending in the session is rolled back.
    void abortRequest() override;

    void cmdComplete(DataSet result) override;
    void cmdError(int code, const std::string& text) override;
    void cmdAborted() override;

protected:
    // Hooks, empty here: the parsed command before it starts, the result and
    // the body text of a success before they are sent.
    virtual void OnRequest(const AAPIRequest*, DataSet) {}
    virtual void OnResponseDS(AAPIResponse&, DataSet&) {}
    virtual void OnResponseStr(AAPIResponse&, std::string&) {}

private:
    void sendBack(const AAPIResponse& response, const std::string& body);
    void reset();

    OngoingCommandIface* mExecCmd = nullptr;     // not owned
    AAPISAsyncResponseIface* mRespIface = nullptr;  // not owned
    const AAPIRequest* mRequest = nullptr;       // not owned
};
