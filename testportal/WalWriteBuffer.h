#pragma once

// An SQLite file layer that gathers what a database appends to its
// write-ahead log and hands it to the system as one write per commit.
// SQLite writes each page of a commit with two calls of its own (the
// frame's header, then the page); the store commits once per read of
// requests, a handful of pages each, and those calls cost the test portal
// more than the requests themselves.
//
// A commit is in the log file before the write of its last page returns
// (that write's error is the commit's), so before any reader can see it,
// and a program killed after a commit keeps it. Rewrites of what was
// written already go straight through; a log read, synced, sized or closed
// is first brought up to date. Every other file is the default layer's own.
//
// Safe for concurrent use: each log file is used by one connection.

namespace testportal {

// The layer's name, for sqlite3_open_v2; registered (not as the default)
// on first use.
const char* walWriteBufferVfs();

}  // namespace testportal
