#pragma once

#include <sys/types.h>

#include <string>

// Prints to the standard output the stacks of every thread of a process and
// of the processes it started, taken with gdb when the machine has it. A
// test prints them before it kills a process that hangs, so a hang seen
// once shows what each thread waited for. The daemon's processes come
// first, each flushed as it is taken: they are the likely culprits, and the
// caller's own time may run out before the last.
void printStacks(pid_t root);

// One line for each thread of gdb's "thread apply all bt": its first frames
// in this project's sources, the main thread first. Printed ahead of the
// whole stacks, where a cut log still shows it.
std::string stackSummary(const std::string& gdbStacks);
