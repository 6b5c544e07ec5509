#pragma once

#include "common/TPList.h"
#include "common/UniqueFd.h"
#include "libagent/ServiceHandler.h"

#include <string>

// A text-message channel over a named pipe (FIFO): newline-terminated
// messages read inside the event loop and handed to Handler() in order.

// Opens the FIFO for reading without blocking, close-on-exec; the descriptor
// or a negative value (logged).
int open_pipe(const char* path);
int close_pipe(int fd);
int read_pipe(int fd, void* buf, unsigned int len);

// Reads messages from a FIFO. Main thread only, like every loop handler.
class NASPipe : public EventHandler {
public:
    enum { BUF_SIZE = 4096 };

    // path is kept, not copied. d: the loop to register with; null means the
    // process's loop. A FIFO that cannot be opened leaves it unregistered.
    explicit NASPipe(const char* path, ServiceDispatcher* d = nullptr);
    ~NASPipe() override;

    void handleEvents() override;
    // One message, without its newline.
    virtual void Handler(const char* message);

private:
    const char* mPath;
    ServiceDispatcher* mLoop;  // not owned
    UniqueFd mFd;              // the FIFO's read end, also the handler's socket
    char mBuf[BUF_SIZE];
    int mFill;
};

// Receives, on the main thread, the messages whose first word it was
// registered under.
class PipeMsgHandler {
public:
    virtual ~PipeMsgHandler() = default;
    // rest: the text after the first blank, or null when there is none.
    virtual void MsgHandler(const char* rest);
};

struct RegPipeMsgHandler {
    PipeMsgHandler* handler;  // not owned
    std::string name;
};

// Dispatches each message by its first word to the first registration whose
// name begins with that word. Main thread only.
class MessagePipe : public NASPipe {
public:
    // The daemon's channel on "/dev/naspipe", created on first use.
    static MessagePipe* instance();

    explicit MessagePipe(const char* path, ServiceDispatcher* d = nullptr);
    ~MessagePipe() override;

    void registerHandler(const std::string& name, PipeMsgHandler* h);
    // Removes every registration of h.
    void unregisterHandler(PipeMsgHandler* h);

    void Handler(const char* message) override;

private:
    static MessagePipe* mInstance;
    TPList<RegPipeMsgHandler> mHandlers;  // owned, in registration order
};

// Writes message and its newline into the FIFO in one write. False when the
// FIFO is missing, when nothing reads it (never waits for a reader), or when
// not everything was written. Any thread or process.
bool SendMsgToNASPipe(const std::string& message, const char* path = "/dev/naspipe");
