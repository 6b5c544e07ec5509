#include "common/GzipString.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "common/BufferStream.h"
#include "common/Exception.h"
#include "common/GzipStream.h"
#include "common/StringOutputStream.h"

namespace GzipString {

bool pack(const std::string& plain, std::string& packed) {
    if (plain.size() > INT_MAX) return false;
    try {
        std::string out;
        StringOutputStream sink(out);
        CompressedOutputStream gzip;
        gzip.initializeStream(&sink);
        // The stream takes writable bytes: a piece at a time, not a copy of
        // the whole text.
        std::vector<char> piece(std::min<size_t>(plain.size(), 1u << 16));
        for (size_t at = 0; at < plain.size(); at += piece.size()) {
            size_t n = std::min(piece.size(), plain.size() - at);
            std::copy(plain.data() + at, plain.data() + at + n, piece.data());
            gzip.write(piece.data(), static_cast<int>(n));
        }
        gzip.close();
        packed.swap(out);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

bool unpack(const std::string& packed, std::string& plain, std::string* why, size_t limit) {
    std::string fault;
    if (packed.size() > INT_MAX) {
        fault = "too large";
    } else {
        try {
            BufferInputStream source(packed.data(), static_cast<int>(packed.size()));
            CompressedInputStream gzip;
            gzip.initializeStream(&source);
            std::string out;
            // The trailer gives the size (modulo 4 GiB) of a single member:
            // room made once, bounded by what so small an image could hold.
            if (packed.size() >= 18) {
                const unsigned char* tail =
                    reinterpret_cast<const unsigned char*>(packed.data()) + packed.size() - 4;
                size_t size = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<size_t>(tail[3]) << 24);
                out.reserve(std::min(std::min(size, limit), packed.size() * 64));
            }
            char buf[16384];
            for (;;) {
                int n = gzip.read(buf, sizeof buf);
                if (n < 0) {
                    fault = "read error";
                    break;
                }
                if (n == 0) break;
                out.append(buf, static_cast<size_t>(n));
                // A small image may unpack to gigabytes.
                if (out.size() > limit) {
                    fault = "unpacks to more than " + std::to_string(limit) + " bytes";
                    break;
                }
            }
            // The trailer's checks have run only once the end was reached.
            if (fault.empty() && !gzip.eof()) fault = "not a whole gzip member";
            if (fault.empty()) {
                plain.swap(out);
                return true;
            }
        } catch (const Exception& e) {
            fault = e.what();
        }
    }
    if (why) *why = fault;
    return false;
}

}  // namespace GzipString
