#pragma once

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "libaapi/AAPIChannels.h"
#include "libagent/ServiceHandler.h"

class AAPIConnHandler;
class NASSession;

// The local management API: accepts the appliance's programs on the
// abstract Unix socket "ZYLORD_API", builds the engine's objects for each
// connection, binds every connection to one shared session, keeps at most
// 20 connections and removes those that ended. Main thread only.
class AAPISListener : public EventHandler, public AAPIConnectionCallback, public GenericCommand {
public:
    static constexpr const char* kSocketName = "ZYLORD_API";
    static const int kMaxConnections = 20;
    static const int kBacklog = 20;

    // Makes the shared session, at the first connection; the listener owns it.
    typedef std::function<NASSession*()> SessionMaker;

    // A bind failure is logged and leaves a listener that accepts nothing.
    AAPISListener(ServiceDispatcher* dispatcher, SessionMaker makeSession);
    ~AAPISListener() override;

    // Accepts one connection.
    void handleEvents() override;
    // The sweep of ended connections, run as a deferred command.
    void operator()() override;
    // Queues the sweep: a connection is never deleted inside its own call.
    void terminated(AAPIConnHandler* handler) override;

    // Watches the socket while fewer than kMaxConnections run.
    void updateSelect();
    void getHandlers(std::vector<AAPIConnHandler*>& out);
    int connectionCount() const { return mCount; }
    bool listening() const { return getSocket() >= 0; }

    AAPISListener(const AAPISListener&) = delete;
    AAPISListener& operator=(const AAPISListener&) = delete;

private:
    struct RunningConnection;

    std::list<std::unique_ptr<RunningConnection>> mConnections;
    int mCount = 0;
    std::unique_ptr<NASSession> mSession;
    ServiceDispatcher* mDispatcher;  // not owned
    SessionMaker mMakeSession;
};

// The daemon's listener singleton.
void initAAPISListener(AAPISListener::SessionMaker makeSession);
void termAAPISListener();
// The handlers of the running local connections (none without a listener).
void getAAPIIPCHandlers(std::vector<AAPIConnHandler*>& out);
