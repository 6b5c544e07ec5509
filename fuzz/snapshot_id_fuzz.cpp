// The snapshot ids the portal lists: an id is refused or is the decimal
// text of the milliseconds it gives, leading zeros aside.
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "nas/backup/SnapshotList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string id(reinterpret_cast<const char*>(data), size);
    long long ms = -1;
    if (!backupdata::snapshotMillis(id, ms)) return 0;
    FUZZ_CHECK(ms >= 0, id);
    size_t first = id.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : id.substr(first);
    FUZZ_CHECK(std::to_string(ms) == digits, id + " -> " + std::to_string(ms));
    return 0;
}
