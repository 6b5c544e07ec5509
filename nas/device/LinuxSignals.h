#pragma once

#include <signal.h>

class ServiceDispatcher;

// The daemon's signals and its watchdog heartbeat. SIGCHLD has the process
// monitor reap its children on the next turn of the event loop, SIGTERM
// stops the loop (it stays blocked and is read from a descriptor of the
// loop, StopSignal; its handler only serves a thread that unblocked it
// against the rule), SIGUSR1 prints a dump of what the loop, the local API and
// the database are doing (on the next turn: printing is no work for a signal
// handler) and is passed on to the watchdog, SIGPIPE is ignored. Every
// second of uptime the watchdog gets SIGUSR1, and the handlers and the
// signal mask are checked and, after three failed checks, put back.
//
// Installed and removed on the main thread; the handlers run on it too, the
// only thread with these signals unblocked. The main thread is to block
// SIGTERM before it starts any thread, so that no thread takes it.

// pid is the watchdog's process id; 0 or below means there is none (a
// negative id would signal a whole process group). loop null: the
// process's event loop.
void InitLinuxSigHandlers(int pid, ServiceDispatcher* loop = nullptr);
// Removes the heartbeat, the loop hook and SIGTERM's descriptor and restores
// SIGCHLD's former action; the SIGTERM and SIGUSR1 handlers stay until the
// process ends, and SIGTERM stays blocked.
void TermLinuxSigHandlers();
// The hook at the start of shutdown; nothing to do.
void LinuxSigStartExiting();
// Called on every turn of the event loop: reaps children after a SIGCHLD
// and prints a requested dump.
void CheckLinuxSignals();
// Sets the three handlers (keeping the former actions where places are
// given), ignores SIGPIPE, makes mask the thread's signal mask and clears
// the failed-check count.
void InstallSigHandlers(struct sigaction* oldChld, struct sigaction* oldTerm, struct sigaction* oldUsr1,
                        const sigset_t* mask);
// True when the signal's current action calls handler.
bool isHandlerInstalled(int signal, void (*handler)(int));

void LinuxSigchldHandler(int signal);
void LinuxSigtermHandler(int signal);
void LinuxSigusr1Handler(int signal);

// Runs the heartbeat tick once, as the event loop does every second; for
// tests.
void LinuxSigTickForTest();
