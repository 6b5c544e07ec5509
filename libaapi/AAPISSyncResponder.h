#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "libaapi/AAPIS.h"
#include "libaapi/AAPISBody.h"

// Gathers the whole request body, then runs its command, which fills in
// the response before it returns; the answer is complete when endRequest
// returns. Main thread only, but for WhoIsRunning.
class AAPISSyncResponder : public AAPISResponder {
public:
    // Takes command.
    explicit AAPISSyncResponder(AAPISCommand* command);
    ~AAPISSyncResponder() override;

    void setMaxRequestBodyLen(unsigned len) { mBody.setMax(len); }

    // Names the class of the synchronous command in progress, or "no
    // AAPISSyncResponder", followed by " is running\n".
    static std::string WhoIsRunning();
    // The same text into buf (cut to size - 1 characters and terminated);
    // its length. Allocates nothing: for the SIGUSR1 dump, inside a signal
    // handler that interrupted the main thread.
    static size_t WhoIsRunning(char* buf, size_t size);

protected:
    void doStart() override;
    void doRcvBody(uskb* segment) override;
    void doEnd() override;
    void doAbort() override;

private:
    std::unique_ptr<AAPISCommand> mCommand;
    AAPISBody mBody;
};
