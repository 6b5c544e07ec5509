#pragma once

#include <string>

class GenericLogger;

// The database's side of event raising: hands events to the registered
// event logger, or to the debug log while there is none. The database holds
// one and registers it as current for as long as it exists, which is how
// LogHelper finds it. Main thread only.
class DBEventRelay {
public:
    DBEventRelay() = default;
    DBEventRelay(const DBEventRelay&) = delete;
    DBEventRelay& operator=(const DBEventRelay&) = delete;
    ~DBEventRelay();

    // The logger is not owned; null detaches it.
    void setGenericLogger(GenericLogger* logger) { mLogger = logger; }
    GenericLogger* getGenericLogger() const { return mLogger; }

    void Log(int code, const std::string& object, const std::string& params);

    // The relay of the existing database, null while there is none.
    static DBEventRelay* current();
    static void setCurrent(DBEventRelay* relay);

private:
    GenericLogger* mLogger = nullptr;  // owned by the event log
};
