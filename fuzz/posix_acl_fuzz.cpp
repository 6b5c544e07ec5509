// The bytes of a file's access ACL, as the file system hands them over:
// any bytes are read into the owning group's rights or refused, never read
// past their end, and rights read are never more than the mask allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Exception.h"
#include "common/PosixAcl.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setDebugLevel(0);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        int rights = posixacl::groupRights(bytes.data(), bytes.size());
        FUZZ_CHECK(rights >= -1 && rights <= 7, std::to_string(rights));
        // The mask's rights bound what the group may have.
        for (size_t at = 4; rights > 0 && at + 8 <= size; at += 8) {
            if (data[at] == 0x10 && data[at + 1] == 0)
                FUZZ_CHECK((rights & ~(data[at + 2] & 7)) == 0, std::to_string(rights));
        }
    } catch (const IOException&) {
    }
    return 0;
}
