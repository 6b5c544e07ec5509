#pragma once

// A Start or Commit File Transaction request whose reply is still to be
// read: its sequence number and the connection it went on (CloudFS counts
// them).
struct SentCommit {
    int seq = -1;
    unsigned link = 0;
};
