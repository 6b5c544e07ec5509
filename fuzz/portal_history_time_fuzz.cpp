// The date-time texts of the backup history the portal sends with a folder
// attach, read as GMT and given back as local time: a text is refused or
// becomes a local date-time text (with its offset where the hour repeats).
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/backup/SyncModuleData.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietInSummerTimeZone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string local;
    try {
        local = backupdata::gmtToLocal(text);
    } catch (const Exception&) {
        return 0;
    }
    // With its offset in an hour that occurs twice.
    const bool offset = local.size() == 25 && (local[19] == '+' || local[19] == '-') && local[22] == ':';
    FUZZ_CHECK((local.size() == 19 || offset) && local[4] == '-' && local[10] == 'T', text + " -> " + local);
    // Where the date-time type can hold the moment, it reads back as given.
    tDateTime moment(local);
    if (moment.isValid()) FUZZ_CHECK(moment.strVal() == local, text + " -> " + local);
    return 0;
}
