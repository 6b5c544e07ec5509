/*
 * Serves reads from the owned string through one position, which read advances and seekg sets.
 */
#include "nas/portal/BufInputStream.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "common/Exception.h"

BufInputStream::BufInputStream(std::string bytes) : mBytes(std::move(bytes)) {}

int BufInputStream::read(char* buf, int len) {
    if (len <= 0 || mPos >= mBytes.size()) return 0;
    size_t n = std::min(static_cast<size_t>(len), mBytes.size() - mPos);
    memcpy(buf, mBytes.data() + mPos, n);
    mPos += n;
    return static_cast<int>(n);
}

int BufInputStream::seekg(long long position) {
    // A position equal to the size is allowed: the stream is then at its end and read returns 0.
    if (position < 0 || static_cast<unsigned long long>(position) > mBytes.size())
        throw IOException("Failed to seek in reply");
    mPos = static_cast<size_t>(position);
    return 0;
}
