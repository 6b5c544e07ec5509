#pragma once

#include <string>

#include "db/FileConfigStore.h"
#include "nas/device/StoreAccess.h"

// The appliance's configuration store: the configuration file lives
// gzip-compressed in $ZYLOR_DBDIR (and, when that folder's name ends in '1',
// also in the same name ending in '2'), and is unpacked into a working copy
// in $ZYLOR_PIDDIR only while the database loads or saves it. Around every
// access to a store folder the appliance's helper program
// $ZYLOR_BINDIR/zylor-conf-access, when present, is run with "enable" and
// "disable", the area's number and the number below it ("1" "0" for the
// store, "2" "1" for the alternate store), the start's check and lock of
// the store folder included.
//
// Every guarantee of the file store holds: stores replaced atomically, a
// failed write keeping both stores, hostile or unusable stored files refused
// or kept aside, one process per folder. Main thread only; running the
// helper blocks it until the helper ends (StoreAccess: other writers of
// the folders share its opens).
class PlatStoreHelper : public FileConfigStore {
public:
    // Throws an Exception naming the variable when ZYLOR_DBDIR or
    // ZYLOR_PIDDIR is unset or empty, and the file store's Exceptions for a
    // folder it can't use.
    explicit PlatStoreHelper(const std::string& fileName);

    // The variable's value, then "/" and name when both are non-empty; ""
    // when the variable is unset.
    static std::string getPath(const char* variable, const std::string& name);
    // The alternate store folder for a store folder: its last character '1'
    // replaced by '2'; "" for any other folder.
    static std::string alternateDir(const std::string& storeDir);

    // After deleteSettings (a reset to defaults, which ends the daemon) no
    // write stores anything again: the next start begins on the defaults.
    bool closeStore(bool ok) override;
    void deleteSettings() override;

    // Runs the access helper with "enable" or "disable" for an area.
    void mount(int area);
    void umount(int area);

    const std::string& accessHelper() const { return mAccess.helper(); }

protected:
    void openArea(Area area) override { mount(area); }
    void closeArea(Area area) override { umount(area); }

private:
    StoreAccess mAccess;
    bool mDeleted = false;
};
