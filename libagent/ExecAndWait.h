#pragma once

#include <sys/types.h>

struct ZYCredentials;

// Running helper programs synchronously: fork, optional redirection of the
// standard input and output, optional switch of user, execve, and as a rule
// a wait for the child. Every function returns 0 on success and 1 on
// failure. A child that ended normally gives its exit status (127 when the
// program could not be run); one ended by a signal gives 1 and leaves the
// exit status alone. The program starts with SIGINT, SIGQUIT and SIGPIPE at
// their default actions and no signal blocked, from whichever thread.
//
// Thread safety: may be called from any thread; it blocks the caller for the
// child's whole run. SIGCHLD is blocked in the calling thread meanwhile and
// SIGINT, SIGQUIT and SIGPIPE are ignored process-wide (a counted bracket).

// The debug level bit that traces the helper programs run.
enum { TRACE_PROCESS = 0x8 };

// The texts after exitStatus, up to a null, follow path as the arguments.
int RSExecAndWait(const char* path, int* exitStatus, ...);
// Descriptor 0 means "inherited"; the caller keeps the descriptors.
int RSExecAndWaitRedirect(const char* path, int fdIn, int fdOut, int* exitStatus, ...);
// A file that cannot be opened means no redirection; the output file is
// created when missing and not truncated.
int RSExecAndWaitRedirectFileName(const char* path, const char* inFile, const char* outFile,
                                  int* exitStatus, ...);
int RSExecAndWaitArgv(const char* path, char* const argv[], int* exitStatus);
int RSExecAndWaitRedirectArgv(const char* path, int fdIn, int fdOut, char* const argv[],
                              int* exitStatus);
int RSExecAndWaitRedirectFileNameArgv(const char* path, const char* inFile, const char* outFile,
                                      char* const argv[], int* exitStatus);

// The arguments are path, then the count texts.
int RSDoExecAndWait(const char* path, const char* const* args, int count, int fdIn, int fdOut,
                    bool wait, int* pid, int* exitStatus);
// The core. Without wait, returns once the child exists; the caller reaps
// it. With creds the child switches user before running the program, and
// never runs it when a switch fails.
int RSDoExecAndWaitArgv(const char* path, char* const argv[], int fdIn, int fdOut, bool wait,
                        int* pid, int* exitStatus, const ZYCredentials* creds);

// One non-blocking reap of pid. 0 when reaped (killed tells a death by
// signal, with its number in sig; else status holds the exit status), 1
// when the child still runs or on error. Null out-parameters are skipped.
int RSCollectChildProcess(int pid, bool* killed, int* reapedPid, int* status, int* sig);
// 0 when the signal was sent.
int RSSignalProcess(int pid, int sig);
// Traces the program and its arguments when the process category is on.
void RSPrintExecParams(char* const argv[]);
int RSCountExecParams(char* const argv[]);
