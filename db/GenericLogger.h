#pragma once

#include <string>

// Where the database sends its events; the event log implements it. The
// database never owns or deletes its logger, hence the protected destructor.
class GenericLogger {
public:
    virtual void Log(int code, const std::string& object, const std::string& params) = 0;

protected:
    ~GenericLogger() = default;
};
