#include "nas/device/PlatStoreHelper.h"

#include <cstdlib>

#include "common/Exception.h"

namespace {

// A folder the store can't do without.
std::string requiredDir(const char* variable) {
    const char* dir = getenv(variable);
    if (!dir || !*dir) throw Exception(std::string(variable) + " is not set");
    return dir;
}

}  // namespace

PlatStoreHelper::PlatStoreHelper(const std::string& fileName)
    : FileConfigStore(DeferStart(), requiredDir("ZYLOR_DBDIR"), requiredDir("ZYLOR_PIDDIR"),
                      alternateDir(requiredDir("ZYLOR_DBDIR")), fileName),
      mAccess(StoreAccess::helperPath()) {
    // Only now does openArea run the helper: the start's check, lock file
    // and sweep in the store folder are writes like any other there.
    start();
}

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

void PlatStoreHelper::mount(int area) { mAccess.open(area); }

void PlatStoreHelper::umount(int area) { mAccess.close(area); }
