#include "libagent/DummyIPHelper.h"

#include <typeinfo>

#include "common/CallbackGuard.h"

void DummyNotifier::operator()() {
    NetStatus status = {};
    status.mNetworkUp = true;
    // Guarded here, so a listener that throws still lets the notifier go.
    NetStatusListener* listener = mListener;
    guardCallback(typeid(*listener).name(), "networkStatusChange",
                  [listener, &status] { listener->networkStatusChange(status); });
    mOwner->done(this);
}

DummyIPHelper::DummyIPHelper(ServiceDispatcher* d) : mDispatcher(d) {}

// Each notifier takes itself out of the dispatcher's queue as it goes.
DummyIPHelper::~DummyIPHelper() = default;

void DummyIPHelper::registerNetStatListener(NetStatusListener* listener) {
    mPending.emplace_back(new DummyNotifier(this, listener));
    mDispatcher->execLater(mPending.back().get());
}

int DummyIPHelper::getBestRoute(const sockaddr_storage&, RouteType&) { return 0; }

void DummyIPHelper::done(DummyNotifier* n) {
    for (auto it = mPending.begin(); it != mPending.end(); ++it) {
        if (it->get() == n) {
            mPending.erase(it);
            return;
        }
    }
}
