#include "nas/device/PlatStoreHelper.h"

#include <cstdlib>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "libagent/ExecAndWait.h"

const char PlatStoreHelper::kAccessHelper[] = "zylor-conf-access";

namespace {

// A folder the store can't do without.
std::string requiredDir(const char* variable) {
    const char* dir = getenv(variable);
    if (!dir || !*dir) throw Exception(std::string(variable) + " is not set");
    return dir;
}

std::string accessHelperPath() {
    std::string path = PlatStoreHelper::getPath("ZYLOR_BINDIR", PlatStoreHelper::kAccessHelper);
    // Anything of that name counts: the platform decides what it is.
    return !path.empty() && FSUtils::getFileType(path.c_str()) != FSUtils::FT_NONE ? path : "";
}

}  // namespace

PlatStoreHelper::PlatStoreHelper(const std::string& fileName)
    : FileConfigStore(requiredDir("ZYLOR_DBDIR"), requiredDir("ZYLOR_PIDDIR"),
                      alternateDir(requiredDir("ZYLOR_DBDIR")), fileName),
      mAccessHelper(accessHelperPath()) {}

std::string PlatStoreHelper::getPath(const char* variable, const std::string& name) {
    const char* value = getenv(variable);
    if (!value) return "";
    std::string path = value;
    if (!name.empty()) path += "/" + name;
    return path;
}

std::string PlatStoreHelper::alternateDir(const std::string& storeDir) {
    if (storeDir.empty() || storeDir[storeDir.size() - 1] != '1') return "";
    return storeDir.substr(0, storeDir.size() - 1) + "2";
}

bool PlatStoreHelper::closeStore(bool ok) {
    if (!mDeleted) return FileConfigStore::closeStore(ok);
    // Only the working copy goes; the write counts as done.
    FileConfigStore::closeStore(false);
    return true;
}

void PlatStoreHelper::deleteSettings() {
    FileConfigStore::deleteSettings();
    mDeleted = true;
}

void PlatStoreHelper::mount(int area) { runHelper("enable", area); }

void PlatStoreHelper::umount(int area) { runHelper("disable", area); }

void PlatStoreHelper::runHelper(const char* action, int area) {
    if (mAccessHelper.empty()) return;
    std::string number = StringUtils::i2s(area);
    std::string below = StringUtils::i2s(area - 1);
    // The helper's result is the platform's business: the store is tried
    // either way, and a failure shows there.
    int status = 0;
    if (RSExecAndWait(mAccessHelper.c_str(), &status, action, number.c_str(), below.c_str(),
                      static_cast<const char*>(nullptr)) != 0 || status != 0)
        DlogFunc(DLOG_WARNING, "%s %s %s %s ended with %d", mAccessHelper.c_str(), action, number.c_str(),
                 below.c_str(), status);
}
