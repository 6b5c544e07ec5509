#pragma once

#include <string>

// The system's text for an errno value ("Permission denied"), for messages
// that people read. Any thread.
std::string systemErrorText(int error);
// The same with the number beside it, for a per-file reason that people
// and scripts read: "Permission denied (errno 13)".
std::string errnoText(int error);
