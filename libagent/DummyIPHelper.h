#pragma once

#include "libagent/IPHelper.h"
#include "libagent/ServiceHandler.h"

#include <list>
#include <memory>

class DummyIPHelper;

// Tells one listener, from the loop's deferred commands, that the network is
// up. Main thread only.
class DummyNotifier : public GenericCommand {
public:
    DummyNotifier(DummyIPHelper* owner, NetStatusListener* listener)
        : mOwner(owner), mListener(listener) {}
    // Tells the listener, then has its owner delete it.
    void operator()() override;

private:
    DummyIPHelper* mOwner;          // owns this
    NetStatusListener* mListener;   // not owned
};

// A network helper for a device whose network is always up: each listener
// that registers is told so once, after the registration has returned. It
// knows no routes. Main thread only.
class DummyIPHelper : public IPHelper {
public:
    explicit DummyIPHelper(ServiceDispatcher* d);
    // Notifications not yet delivered are dropped.
    ~DummyIPHelper() override;

    void registerNetStatListener(NetStatusListener* listener) override;
    int getBestRoute(const sockaddr_storage& to, RouteType& type) override;

private:
    friend class DummyNotifier;
    void done(DummyNotifier* n);

    ServiceDispatcher* mDispatcher;  // not owned
    std::list<std::unique_ptr<DummyNotifier>> mPending;
};
