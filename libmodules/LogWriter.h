#pragma once

#include <cstdint>
#include <string>

#include "libmodules/LogEnums.h"

// A further sink of events: the event log hands every event to its writers,
// in registration order, before it applies its severity filter. Called with
// the event log's lock held, on whatever thread raised the event; an event
// that a writer raises itself is dropped. The event log owns its writers.
class LogWriter {
public:
    virtual ~LogWriter() = default;

    virtual void Log(int /*code*/, E_LogTopic /*topic*/, E_LogSeverity /*severity*/,
                     const std::string& /*message*/, const std::string& /*user*/,
                     const std::string& /*details*/, int64_t /*time*/,
                     const std::string& /*source*/, E_LogSourceType /*sourceType*/) {}
};
