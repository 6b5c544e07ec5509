#include "common/GzipString.h"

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
        std::vector<char> copy(plain.begin(), plain.end());
        if (!copy.empty()) gzip.write(copy.data(), static_cast<int>(copy.size()));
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
