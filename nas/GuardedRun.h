#pragma once

#include <functional>

// Runs the daemon's body and turns an exception that escapes it into the
// process's exit code, after logging its text at level 1: 1 for an
// Exception (with the texts of its causes), 2 for any other standard
// exception, 0 when the body returns. Main thread only.
int guardedRun(const std::function<void()>& body);
