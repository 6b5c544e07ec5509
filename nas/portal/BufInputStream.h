#pragma once

#include <string>

#include "common/Streams.h"

// An InputStream over a whole reply body, which it owns: the body moves in
// and is read in place, without a copy and without the set-up cost of a
// std::istream for every reply. One thread at a time.
class BufInputStream : public InputStream {
public:
    explicit BufInputStream(std::string bytes);
    ~BufInputStream() override = default;
    BufInputStream(const BufInputStream&) = delete;
    BufInputStream& operator=(const BufInputStream&) = delete;

    int read(char* buf, int len) override;
    void close() override {}
    // True as soon as nothing is left, not only after a read has failed.
    bool eof() override { return mPos >= mBytes.size(); }
    // A position past the end throws IOException "Failed to seek in reply".
    int seekg(long long position) override;

private:
    std::string mBytes;
    size_t mPos = 0;
};
