#pragma once

// A command that keeps running after the call that started it returned.
// Main thread only.
class OngoingCommandIface {
public:
    virtual ~OngoingCommandIface() = default;
    // Stops the command; afterwards it reports nothing.
    virtual void abortCommand() = 0;
    // Seconds the requester may wait for the outcome.
    virtual unsigned int getTimeout() = 0;
};
