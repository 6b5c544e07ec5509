#pragma once

#include <functional>
#include <string>

#include "db/NASSession.h"
#include "db/SessionTracker.h"

class DB;

// Keeps a record of every tracked session under /status/activeSessions,
// addressed by its object id, and raises the logout event when a session
// ends. Once closing, ending sessions change nothing. Main thread only.
class ActiveSessions : public SessionTracker {
public:
    // Raises the logout event: source ordinal, remote address, user.
    typedef std::function<void(E_SessionSource, const std::string&, const std::string&)> LogoutEvent;

    // logout empty: the event log's user-logged-out event.
    explicit ActiveSessions(DB* db, LogoutEvent logout = LogoutEvent());

    // The record's id; database failures go to the caller.
    std::string addNASSession(NASSession* session) override;
    void removeNASSession(NASSession* session) override;

    void setClosing() { mClosing = true; }
    bool isClosing() const { return mClosing; }

protected:
    ~ActiveSessions() = default;

    DB* mDB;  // not owned
    bool mClosing = false;

private:
    LogoutEvent mLogout;
};
