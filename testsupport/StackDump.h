#pragma once

#include <sys/types.h>


// Prints to the standard output the stacks of every thread of a process and
// of the processes it started, taken with gdb when the machine has it. A
// test prints them before it kills a process that hangs, so a hang seen
// once shows what each thread waited for. The daemon's processes come
// first, each flushed as it is taken: they are the likely culprits, and the
// caller's own time may run out before the last.
void printStacks(pid_t root);
