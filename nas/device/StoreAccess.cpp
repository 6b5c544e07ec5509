#include "nas/device/StoreAccess.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "libagent/ExecAndWait.h"

const char StoreAccess::kHelperName[] = "zylor-conf-access";

namespace {

// The open count of each helper's areas, for the whole process: the
// folders are the device's, not one writer's. Held while the helper runs,
// so a second writer's open returns only once the area is open.
std::mutex& countLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::pair<std::string, int>, int>& openCounts() {
    static std::map<std::pair<std::string, int>, int> counts;
    return counts;
}

}  // namespace

std::string StoreAccess::helperPath() {
    const char* bin = getenv("ZYLOR_BINDIR");
    if (!bin) return "";
    std::string path = std::string(bin) + "/" + kHelperName;
    // Anything of that name counts: the platform decides what it is.
    return FSUtils::getFileType(path.c_str()) != FSUtils::FT_NONE ? path : "";
}

std::string StoreAccess::refusal(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT: return "the device's store is full";
        case EROFS: return "the device's store is read-only";
        case EPERM:
        case EACCES: return "the device's store refuses writes";
        default: return "the device's store can't be written";
    }
}

void StoreAccess::open(int area) {
    if (mHelper.empty()) return;
    std::lock_guard<std::mutex> lock(countLock());
    if (openCounts()[{mHelper, area}]++ == 0) run("enable", area);
}

void StoreAccess::close(int area) {
    if (mHelper.empty()) return;
    std::lock_guard<std::mutex> lock(countLock());
    int& count = openCounts()[{mHelper, area}];
    // A close without its open still shuts the area, as it always did.
    if (count > 0) --count;
    if (count == 0) run("disable", area);
}

void StoreAccess::run(const char* action, int area) {
    std::string number = StringUtils::i2s(area);
    std::string below = StringUtils::i2s(area - 1);
    // The helper's result is the platform's business: the store is tried
    // either way, and a failure shows there.
    int status = 0;
    if (RSExecAndWait(mHelper.c_str(), &status, action, number.c_str(), below.c_str(),
                      static_cast<const char*>(nullptr)) != 0 || status != 0)
        DlogFunc(DLOG_WARNING, "%s %s %s %s ended with %d", mHelper.c_str(), action, number.c_str(),
                 below.c_str(), status);
}
