#pragma once

#include <list>
#include <memory>
#include <string>

#include "libagent/ServiceHandler.h"
#include "nas/cli/CLIHandler.h"

class CLIClientHandler;

// The TCP transport of the command line: listens on the event loop and
// starts one session per accepted connection. It owns the sessions it
// started until they end. Main thread only.
class CLISocketHandler : public CLIClient, public EventHandler {
public:
    // port 0 takes any free port (see getPort). dispatcher null: the
    // process's loop.
    CLISocketHandler(const char* address, unsigned short port,
                     ServiceDispatcher* dispatcher = nullptr);
    // Ends every session still open and closes the listening socket.
    ~CLISocketHandler() override;

    void SetCLIDef(cli_def* cli) override { mCli = cli; }
    void handleEvents() override;

    // False when the socket could not be bound: no command line over TCP.
    bool isListening() const { return getSocket() >= 0; }
    // The port listened on, in host order; 0 when not listening.
    unsigned short getPort() const;
    int sessionCount() const { return static_cast<int>(mSessions.size()); }

    // Called by a session that ended; deletes it.
    void sessionEnded(CLIClientHandler* session);

private:
    // False when no connection was waiting.
    bool accept();

    cli_def* mCli = nullptr;         // the master, owned by the CLIHandler
    ServiceDispatcher* mDispatcher;  // not owned
    std::list<std::unique_ptr<CLIClientHandler>> mSessions;
};

// One command-line session over a TCP connection: feeds received bytes to
// the engine and sends its output, queued while the peer is slow to read.
// Main thread only.
class CLIClientHandler : public EventHandler {
public:
    // Output a peer leaves unread beyond this ends its session.
    static const size_t kMaxPendingOutput = 1 << 20;
    // Bytes taken from the connection per loop turn, so that one busy peer
    // can't starve the others.
    static const size_t kReadChunk = 512;

    // Takes the socket (non-blocking); started() tells whether the session
    // began. owner may be null (the session then deletes itself at its end).
    CLIClientHandler(cli_def* master, int socket, const std::string& peerAddress,
                     ServiceDispatcher* dispatcher = nullptr, CLISocketHandler* owner = nullptr);
    // Ends the engine session (running its destroy-session callback) and
    // closes the connection.
    ~CLIClientHandler() override;

    bool started() const { return mCli.state != nullptr; }
    void handleEvents() override;

private:
    static int queueOutput(void* self, const char* data, size_t length);
    // False when the connection failed or the peer reads too little.
    bool flush();
    void readInput();
    // Unregisters and hands itself to its owner for deletion; the object is
    // gone when this returns.
    void end(const char* why);

    cli_def mCli;
    std::string mPeer;
    std::string mPending;  // output the socket did not take yet
    bool mBroken = false;
    ServiceDispatcher* mDispatcher;  // not owned
    CLISocketHandler* mOwner;        // not owned; may be null
};
