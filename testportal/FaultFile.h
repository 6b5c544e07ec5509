#pragma once

// Faults for a running test portal program: a tool (the soak) writes
// --fault rules, one a line, to the file "faults.next" in the program's state
// folder (written beside and renamed into place); the next cloud request
// takes them, NTH counted from then on, and removes the file. The line
// "clear" drops the rules not yet used.
//
// Thread safety: the file is claimed by a rename, so one request thread
// takes it; FaultScript locks itself.

#include <string>

#include "testportal/CloudStore.h"
#include "testportal/FolderWatch.h"

namespace testportal {

// Adds the rules waiting in dir to faults; the number of rules taken, or -1
// when the file held a line that is no rule (the others are still taken).
// With a watch of dir (caught up by the caller), the folder is looked at
// only when it says the file may be there.
int takeFaultFile(const std::string& dir, FaultScript& faults, FolderWatch* watch = nullptr);

}  // namespace testportal
