#pragma once

// Answers a test sets for the device's next command of a name: the file
// "answer.<command>" in a folder (the program's state folder), its first line
// the response code and the rest the body as it goes out, byte for byte, or
// "hold": the command gets no answer. The file is used once: it is removed
// when the answer is taken.
//
// Thread safety: plain functions over the file system.

#include <string>

#include "testportal/TestPortal.h"

namespace testportal {

// The name of the device command a request carries, "" when it carries none.
std::string commandName(const AapiRequest& request);

// True, with answer set, when a scripted answer for the request's command
// was waiting in dir.
bool takeScriptedAnswer(const std::string& dir, const AapiRequest& request, AapiAnswer& answer);

// Writes the answer the next command of that name gets.
bool scriptAnswer(const std::string& dir, const std::string& command, int code,
                  const std::string& body);
// The next command of that name gets no answer.
bool scriptHold(const std::string& dir, const std::string& command);

}  // namespace testportal
