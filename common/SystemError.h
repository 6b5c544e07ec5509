#pragma once

#include <string>

// The system's text for an errno value ("Permission denied"), for messages
// that people read. Any thread.
std::string systemErrorText(int error);
