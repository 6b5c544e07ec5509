#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "common/Streams.h"

// A std::istream over bytes it owns, without copying them: a whole reply
// body moves in and is read in place.
class OwnedBytesIStream : public std::istream {
public:
    explicit OwnedBytesIStream(std::string bytes);
    OwnedBytesIStream(const OwnedBytesIStream&) = delete;
    OwnedBytesIStream& operator=(const OwnedBytesIStream&) = delete;

private:
    class Buf : public std::streambuf {
    public:
        void reset(std::string& bytes);

    protected:
        pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                         std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    };

    std::string mBytes;
    Buf mBuf;
};

// An InputStream over a std::istream, which it owns. One thread at a time.
class BufInputStream : public InputStream {
public:
    explicit BufInputStream(std::istream* in);
    ~BufInputStream() override = default;
    BufInputStream(const BufInputStream&) = delete;
    BufInputStream& operator=(const BufInputStream&) = delete;

    int read(char* buf, int len) override;
    void close() override {}
    bool eof() override;
    int seekg(long long position) override;

private:
    std::unique_ptr<std::istream> mIn;
};
