#pragma once

// What the server and the client side of a connection do alike with their
// lists of pending requests. A pending request P has mRefCnt, mMoribund,
// mDrainedDue, canErase(), poll() and toString(); a list is a std::list of
// std::unique_ptr<P>. Main thread only.

#include <memory>
#include <vector>

#include "common/CallbackGuard.h"
#include "libaapi/AAPIChannels.h"
#include "libaapi/AAPITrace.h"

namespace pendinglist {

// Keeps a pending request from being deleted while a call into or out of
// its responder or channel is under way.
template <class P>
class RefHold {
public:
    explicit RefHold(P* p) : mP(p) { ++mP->mRefCnt; }
    ~RefHold() { --mP->mRefCnt; }
    RefHold(const RefHold&) = delete;
    RefHold& operator=(const RefHold&) = delete;

private:
    P* mP;
};

template <class L, class P>
typename L::iterator findPtr(L& list, const P* p) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == p) return it;
    return list.end();
}

// Tells the senders whose refused segment may now be offered again.
template <class L>
void notifyDrained(L& list) {
    for (auto& r : list) {
        AsyncMsgCallback* due = r->mDrainedDue;
        if (!due || r->mMoribund) continue;
        r->mDrainedDue = nullptr;
        RefHold<typename L::value_type::element_type> hold(r.get());
        guardCallback("AAPIConnHandler", "queueDrained", [due] { due->queueDrained(); });
    }
}

// Counts down every live request's timer and erases those that ran out,
// with abort, in a second pass: what an abort calls may touch the others.
// True when any was erased.
template <class L, class Erase>
bool pollAll(L& list, const char* what, Erase erase) {
    std::vector<typename L::value_type::element_type*> timedOut;
    for (auto& r : list) {
        if (!r->mMoribund && !r->poll()) {
            AAPI_TRACE("%s: Timing out %s %s", "poll", what, r->toString().c_str());
            timedOut.push_back(r.get());
        }
    }
    for (auto* p : timedOut) {
        auto it = findPtr(list, p);
        if (it != list.end()) erase(it);
    }
    return !timedOut.empty();
}

// Deletes the requests erased while in use, from the front each time: what
// an erasure calls may erase others. True when there were any.
template <class L, class Erase>
bool sweep(L& list, Erase eraseNow) {
    bool erased = false;
    for (;;) {
        auto it = list.begin();
        while (it != list.end() && !((*it)->mMoribund && (*it)->canErase())) ++it;
        if (it == list.end()) return erased;
        eraseNow(it);
        erased = true;
    }
}

// Erases now, or marks the request to go at the next visit when a call of
// its own is on the stack.
template <class It, class EraseNow, class Later>
void eraseOrMark(It position, bool abortIfAlive, EraseNow eraseNow, Later later) {
    auto* p = position->get();
    if (p->canErase()) {
        eraseNow(position, abortIfAlive);
        return;
    }
    p->mMoribund = true;
    p->mEraseWithAbort |= abortIfAlive;
    later();
}

}  // namespace pendinglist
