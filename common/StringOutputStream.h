#pragma once

#include <string>

#include "common/Exception.h"
#include "common/Streams.h"

// Appends whatever is written to the caller's string, which it does not own.
// One thread at a time.
class StringOutputStream : public OutputStream {
public:
    explicit StringOutputStream(std::string& out) : mOut(out) {}
    StringOutputStream(const StringOutputStream&) = delete;
    StringOutputStream& operator=(const StringOutputStream&) = delete;

    void write(char* data, int len) override {
        if (len < 0) throw IOException("StringOutputStream: invalid write length");
        mOut.append(data, static_cast<size_t>(len));
    }
    void close() override {}

private:
    std::string& mOut;
};
