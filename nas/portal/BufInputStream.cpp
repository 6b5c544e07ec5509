#include "nas/portal/BufInputStream.h"

#include <utility>

#include "common/Exception.h"

OwnedBytesIStream::OwnedBytesIStream(std::string bytes) : std::istream(nullptr), mBytes(std::move(bytes)) {
    mBuf.reset(mBytes);
    rdbuf(&mBuf);
}

void OwnedBytesIStream::Buf::reset(std::string& bytes) {
    char* begin = &bytes[0];
    setg(begin, begin, begin + bytes.size());
}

std::streambuf::pos_type OwnedBytesIStream::Buf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                         std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = dir == std::ios_base::beg ? 0
                    : dir == std::ios_base::cur ? gptr() - eback()
                                                : egptr() - eback();
    off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

std::streambuf::pos_type OwnedBytesIStream::Buf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

BufInputStream::BufInputStream(std::istream* in) : mIn(in) {}

int BufInputStream::read(char* buf, int len) {
    if (len <= 0 || !mIn->good()) return 0;
    mIn->read(buf, len);
    return static_cast<int>(mIn->gcount());
}

// True as soon as nothing is left, not only after a read has failed.
bool BufInputStream::eof() { return mIn->peek() == std::char_traits<char>::eof(); }

int BufInputStream::seekg(long long position) {
    mIn->clear();
    mIn->seekg(static_cast<std::streamoff>(position));
    if (mIn->fail()) throw IOException("Failed to seek in reply");
    return 0;
}
