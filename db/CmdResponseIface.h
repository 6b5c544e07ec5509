#pragma once

#include <string>

#include "db/DataSet.h"

// The channel through which a command reports its outcome, exactly once:
// completed with a result, failed with a code and a text, or abandoned.
// Main thread only: a command running elsewhere must report from the main
// thread.
class CmdResponseIface {
public:
    virtual ~CmdResponseIface() = default;
    virtual void cmdComplete(DataSet result) = 0;
    // The local API hands code and text on as its error report's "rc" and "msg".
    virtual void cmdError(int code, const std::string& text) = 0;
    virtual void cmdAborted() = 0;
};
