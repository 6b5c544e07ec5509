#pragma once

#include "libagent/ServiceHandler.h"

#include <fcntl.h>
#include <unistd.h>

// Always ready for writing while its select type is 2: keeps select() from
// waiting, so a test whose manual clock walks forward gets the loop's idle
// passes at full speed instead of one per real second. For tests that link
// libagent.
class LoopTicker : public EventHandler {
public:
    explicit LoopTicker(ServiceDispatcher* d) : mLoop(d) {
        if (pipe2(mPipe, O_CLOEXEC) == 0) setSocket(mPipe[1]);
        setSelectType(2);
        mLoop->registerSocketHandler(this);
    }
    ~LoopTicker() override {
        mLoop->unregisterSocketHandler(this);
        close(mPipe[0]);
        close(mPipe[1]);
    }
    void handleEvents() override {}

private:
    ServiceDispatcher* mLoop;
    int mPipe[2] = {-1, -1};
};
