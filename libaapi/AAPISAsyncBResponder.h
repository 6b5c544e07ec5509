#pragma once

#include <memory>

#include "libaapi/AAPIS.h"
#include "libaapi/AAPISBody.h"

// Gathers the whole request body, then starts its command, which answers
// through this responder at once or later (POST). While it runs the
// connection waits getTimeout() seconds for the answer. Main thread only.
class AAPISAsyncBResponder : public AAPISResponder, public AAPISAsyncResponseIface {
public:
    // Takes command.
    explicit AAPISAsyncBResponder(AAPISAsyncCommand* command);
    ~AAPISAsyncBResponder() override;

    void setMaxRequestBodyLen(unsigned len) { mBody.setMax(len); }

    void sendResponse(const AAPIResponse& response, const std::string& body) override;
    void abortResponse() override;

protected:
    void doStart() override;
    void doRcvBody(uskb* segment) override;
    void doEnd() override;
    void doAbort() override;
    unsigned doGetTimeout() override { return mTimeout; }

private:
    void resetState();

    std::unique_ptr<AAPISAsyncCommand> mCommand;
    unsigned mTimeout = 60;
    AAPISBody mBody;
    bool mCommandRunning = false;
    // The one answer has been given: a second is refused.
    bool mAnswered = false;
};
