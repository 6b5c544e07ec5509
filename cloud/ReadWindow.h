#pragma once

#include <sys/stat.h>

#include <ctime>

// The span of one read of a file, from before its opening to after its last
// description, and whether the file's times can tell of a write within it.
// A write stamps a file with the time only to its volume's granularity:
// whole seconds on exFAT and where the inodes keep no fraction, 2 s on FAT,
// a timer tick where times carry nanoseconds (the kernel stamps from a
// clock that moves once a tick), and a FUSE driver's attributes may lag
// their cache's time besides. A file whose times lie that near the read
// may have been written to while its size and times stayed as they were.
// The span is measured on the wall clock, which stamps the times, and on
// the steady clock: a wall clock stepped during the read (NTP, a time set by
// hand) moves the stamps of a write within it by the step, so the window
// takes in as much more on both sides.
// Reads the clock seam. One thread at a time.
class ReadWindow {
public:
    // Before the file is opened.
    ReadWindow();

    // After the read: st is the file's last description (through fd, its
    // descriptor). True when a write from the read's start on would have
    // moved its times, so an unchanged description proves what was read
    // whole and the file may be recorded as current. False: what was read
    // must be read again to be trusted, and the file stays to be read by
    // the next run. A file written well before its read costs no system
    // call here.
    bool tells(int fd, const struct stat64& st) const;

    // How coarse the times of fd's volume are, in nanoseconds (0 where they
    // carry a fraction); at most 2 s.
    static long long granularityNs(int fd, const struct stat64& st);
    // Tests: a probe that gives the granularity in place of the volume
    // (at most 2 s; null: the volume's).
    static void setGranularityProbe(long long (*probe)(int fd, const struct stat64& st));

private:
    // One reading of both clocks, and how far apart in time the wall
    // clock's was from the steady clock's.
    struct Reading {
        long long wall;
        long long steady;
        long long spread;
    };
    static Reading read();

    Reading mStart;
};
