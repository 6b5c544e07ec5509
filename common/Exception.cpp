/*
 * Implements the base exception as a message plus a singly linked chain of causes, where each
 * object owns the next. Copies duplicate the whole chain, so no two exceptions share a node and
 * each destructor frees its own.
 */
#include "common/Exception.h"

Exception::Exception(const std::string& message) : mMessage(message) {}

Exception::Exception(const std::string& message, const Exception& cause)
    : mMessage(message), mCause(new Exception(cause)) {}

Exception::Exception(const Exception& other)
    : std::exception(other),
      mMessage(other.mMessage),
      mCause(other.mCause ? new Exception(*other.mCause) : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
    if (this == &other) return *this;
    // Copy first: the other's chain may hang below our own cause.
    Exception* copy = other.mCause ? new Exception(*other.mCause) : nullptr;
    mMessage = other.mMessage;
    // Frees the entire old chain, as each node's destructor deletes the next.
    delete mCause;
    mCause = copy;
    return *this;
}

Exception::~Exception() { delete mCause; }

const char* Exception::what() const noexcept { return mMessage.c_str(); }

std::string Exception::details() const {
    std::string out = mMessage;
    // For a caused by b caused by c the result is "a\nb\nc", without a newline at the end.
    for (const Exception* c = mCause; c; c = c->mCause) {
        out += "\n";
        out += c->mMessage;
    }
    return out;
}
