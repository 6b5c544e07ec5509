#pragma once

// A packet buffer: one heap block with headroom in front of the data for
// headers prepended later. An illegal move logs an assertion and resets the
// buffer, which then converts to false. Not thread-safe: one owner at a time
// (queues hand whole buffers between threads).
class uskb {
public:
    // size bytes of room for data after headroom bytes of headroom.
    uskb(int size, int headroom);
    ~uskb();
    uskb(const uskb&) = delete;
    uskb& operator=(const uskb&) = delete;

    unsigned char* data() { return buffer ? buffer + start : nullptr; }
    int len() const { return end - start; }
    // Bytes free in front of the data.
    int headroom() const { return buffer ? start : 0; }
    explicit operator bool() const { return buffer != nullptr; }

    // Grows the data by n bytes at the front; returns the new data().
    unsigned char* push(int n);
    // Drops n bytes from the front; returns the new data().
    unsigned char* pull(int n);
    // Grows the data by n bytes at the end; the caller writes them.
    void put(int n);
    // Keeps the first n bytes of the data.
    void trim(int n);

    bool isLegal(int newStart, int newEnd) const;
    void reset();

private:
    // Checks a move and resets the buffer when it is illegal.
    bool move(long long newStart, long long newEnd);

    int start = 0;
    int end = 0;
    int capacity = 0;
    unsigned char* buffer = nullptr;  // malloc'd, owned
};

// A buffer on the heap, owned by the caller; null when the block could not be
// allocated.
uskb* alloc_uskb(int size, int headroom);
