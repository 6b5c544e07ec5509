// The file of the shares on volumes of their own, as read back at a start:
// refused whole, or read as names that each fit on a line, each once
// whatever their letters' case, and that read back the same once written.
#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/FuzzSupport.h"
#include "nas/backup/ShareMounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> names;
    if (!ShareMounts::parse(text, names)) {
        FUZZ_CHECK(names.empty(), "a refused file left names");
        return 0;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(ShareMounts::fits(names[i]), "a name that is no line: " + names[i]);
        for (size_t j = 0; j < i; ++j)
            FUZZ_CHECK(strcasecmp(names[i].c_str(), names[j].c_str()) != 0, "a share twice: " + names[i]);
    }
    std::vector<std::string> again;
    FUZZ_CHECK(ShareMounts::parse(ShareMounts::form(names), again), "names read do not read back");
    FUZZ_CHECK(again == names, "names read back differ");
    return 0;
}
