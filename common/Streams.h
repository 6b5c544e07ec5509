#pragma once

#include <string>

// The blocking byte-stream interfaces through which files, portal messages,
// compressed and encrypted chunks and TLS connections are chained. A filter
// stream is given the next stream when it is initialised and never owns it.
//
// Failures are thrown (IOException and its relatives). A stream object is
// used by one thread at a time unless its class says otherwise.
class InputStream {
public:
    virtual ~InputStream() = default;

    // Reads up to len bytes; returns the number read, 0 at the end.
    virtual int read(char* buf, int len) = 0;
    virtual void close() = 0;
    // True when no more bytes will come.
    virtual bool eof() = 0;
    virtual int seekg(long long position);
    // One tagged value of a TLV stream; unsupported here (std::logic_error).
    virtual std::string readTag(int tag, bool optional);
    // The nested message of the given type of a TLV stream; null here.
    virtual InputStream* readMsg(int type, bool compressed);
};

// The base of input streams over a socket: a socket never knows its end in
// advance, so eof() stays false and the end shows as a read of 0.
class SocketInputStream : public InputStream {
public:
    bool eof() override { return false; }
};

class OutputStream {
public:
    virtual ~OutputStream() = default;

    // Writes all len bytes or throws.
    virtual void write(char* data, int len) = 0;
    // Finishes the stream; filters write their trailers here.
    virtual void close() = 0;
    virtual int seekp(long long position);
    virtual void flush();
    // Bytes passed on, where a stream counts them.
    virtual unsigned long long getCounter();
};

// Non-blocking interfaces of the local management API's connections. err is
// 0, or 1 (wait until readable) or 2 (wait until writable) with a result of
// -1; -2 is a failure.
class AsyncIStream {
public:
    virtual ~AsyncIStream() = default;
    virtual int read(void* buf, unsigned len, int& err) = 0;
    // The descriptor to poll, -1 when there is none.
    virtual int getFD();
};

class AsyncOStream {
public:
    virtual ~AsyncOStream() = default;
    virtual int write(void* buf, unsigned len, int& err) = 0;
    virtual int getFD();
};
