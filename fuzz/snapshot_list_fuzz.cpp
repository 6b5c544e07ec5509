// The List Snapshots reply as the backup module shows it: the ids read
// from any reply, then the snapshot list of /proc/backup made of them.
// Read or refused, and read only of snapshot ids; the list holds at most
// one row per id, each the milliseconds of an id that is a number.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudMessages.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/backup/SnapshotList.h"
#include "nas/portal/TLVInputStream.h"
#include "testsupport/BuildPaths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietInSummerTimeZone();
    fuzz::useDaemonSchema(buildpaths::data());
    DB::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> ids;
    try {
        BufferInputStream in(reinterpret_cast<const char*>(data), static_cast<int>(size));
        TLVInputStream reply(1, &in, false);
        CloudMessages::readSnapshotIds(reply, ids);
    } catch (const Exception&) {
        return 0;
    }
    for (const std::string& id : ids) FUZZ_CHECK(CloudMessages::isSnapshotId(id), "an id that is no snapshot id: " + id);
    DataSet snapshots;
    try {
        snapshots = backupdata::snapshotProc(DB::instance(), ids).get("snapshots");
    } catch (const Exception& e) {
        FUZZ_CHECK(false, "the snapshot list is refused: " + e.details());
    }
    std::set<long long> numbers;
    for (const std::string& id : ids) {
        long long ms = 0;
        if (id != "current" && backupdata::snapshotMillis(id, ms)) numbers.insert(ms);
    }
    FUZZ_CHECK(static_cast<size_t>(snapshots.length()) <= ids.size(), "more rows than ids");
    for (int i = 0; i < snapshots.length(); ++i) {
        long long ms = snapshots.get(i).get("id").int64Value();
        FUZZ_CHECK(numbers.count(ms) == 1, "a row of no id: " + std::to_string(ms));
    }
    return 0;
}
