#pragma once

#include <string>

class NASSession;

// Whatever keeps the list of live sessions. A session that tracking was
// enabled on reports itself once when it starts and once when it ends.
// Main thread only.
class SessionTracker {
public:
    // Records session; the result identifies its record (getDBRef()).
    virtual std::string addNASSession(NASSession* session) = 0;
    // Drops the session's record; may throw Exception.
    virtual void removeNASSession(NASSession* session) = 0;

protected:
    ~SessionTracker() = default;
};
