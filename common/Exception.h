#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Base of every exception the system throws: a message and an optional,
// owned copy of the exception that caused it. The cause is always kept as a
// plain Exception (sliced on purpose), so a chain survives any copy.
class Exception : public std::exception {
public:
    explicit Exception(const std::string& message);
    Exception(const std::string& message, const Exception& cause);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    const char* what() const noexcept override;

    // The message, then one line per cause, outermost first.
    std::string details() const;

    const Exception* cause() const { return mCause; }

private:
    std::string mMessage;
    Exception* mCause = nullptr;  // owned
};

class MemoryAllocFailedEx : public Exception {
public:
    explicit MemoryAllocFailedEx(const std::string& text)
        : Exception("Memory Allocation failed: " + text) {}
    ~MemoryAllocFailedEx() override = default;
};

// A failure of a stream or a connection.
class IOException : public Exception {
public:
    explicit IOException(const std::string& message) : Exception(message) {}
    IOException(const std::string& message, const Exception& cause) : Exception(message, cause) {}
    ~IOException() override = default;
};

// The link ended while a reply read as it comes was still coming: a lost
// connection, never a malformed reply.
class ReplyCutIOException : public IOException {
public:
    explicit ReplyCutIOException(const std::string& message) : IOException(message) {}
    ~ReplyCutIOException() override = default;
};

// A read that timed out. Deliberately not an IOException: callers that must
// tell a time-out from a broken connection catch the two apart.
class TimeoutIOException : public Exception {
public:
    explicit TimeoutIOException(const std::string& message) : Exception(message) {}
    TimeoutIOException(const std::string& message, const Exception& cause)
        : Exception(message, cause) {}
    ~TimeoutIOException() override = default;
};

// Carries the portal's numeric error tag beside the text.
class MsgException : public Exception {
public:
    MsgException() : Exception(""), mTag(0) {}
    MsgException(int32_t tag, const std::string& message) : Exception(message), mTag(tag) {}
    MsgException(int32_t tag, const std::string& message, const Exception& cause)
        : Exception(message, cause), mTag(tag) {}
    MsgException(const MsgException& other) = default;
    MsgException& operator=(const MsgException& other) = default;
    ~MsgException() override = default;

    int32_t getMsgErrorTagID() const { return mTag; }

private:
    int32_t mTag;
};
