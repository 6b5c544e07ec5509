#pragma once

// Start-up and shutdown points of the TLS library for a process with several
// threads. Today's library locks for itself; what it still needs is to be
// set up once on the main thread before any other thread uses it, so that
// every connection made later carries its own lock (see SSLConf).
// Main thread only: init before other threads start, term after the threads
// that use TLS have ended.
void OPENSSLMT_init();
void OPENSSLMT_term();
