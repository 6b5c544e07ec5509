#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/ProcHandler.h"

class DB;
class DBPersistenceHelper;
struct tProductProp;

// The database modules that tie the daemon to the device. All run on the
// main thread, inside transactions, commands and reads.

// /config/device: fills in a default host name (model name, "-", the last
// four hex digits of the MAC address) and audits changes.
class DeviceDBListener : public DBListener {
public:
    // props null: the process's device properties.
    explicit DeviceDBListener(const tProductProp* props = nullptr) : mProps(props) {}

    bool canonize(DB* db, DBTransaction* txn, const std::string& path, DataSet data,
                  std::vector<std::string>* problems) override;
    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override;
    const char* name() override { return "device db"; }

    // The default host name for props; "" without a MAC address.
    static std::string defaultHostName(const tProductProp& props);

private:
    const tProductProp* mProps;  // not owned
};

// /status/device: written once, by the start-up transaction, which also makes
// the configured host name follow the system's.
class FirmwareDBListener : public DBListener {
public:
    explicit FirmwareDBListener(DB* db, const tProductProp* props = nullptr) : mDB(db), mProps(props) {}

    void apply(DB* db, DBTransaction* txn, const std::string& path, DataSet data) override;
    const char* name() override { return "firmware db"; }

private:
    DB* mDB;                     // not owned
    const tProductProp* mProps;  // not owned
};

// /proc/time: "TimeGMT" and "LocalTime" of now.
class TimeProcHandler : public ProcHandler {
public:
    DataSet supply(const std::string& path) override;
};

// "reset2default" of class "DeviceStatus": deletes the stored configuration
// and stops the event loop; the next start begins on the defaults.
class Reset2defCmdListener : public CommandListener {
public:
    explicit Reset2defCmdListener(DBPersistenceHelper* store) : mStore(store) {}

    DataSet execute(const std::string& classId, const std::string& method, const std::string& path,
                    DataSet* object, DataSet* params, const std::string& user) override;

private:
    DBPersistenceHelper* mStore;  // not owned
};

// The three modules above registered with one database, for its life.
class DeviceModules {
public:
    DeviceModules(DB* db, DBPersistenceHelper* store, const tProductProp* props = nullptr);
    ~DeviceModules();
    DeviceModules(const DeviceModules&) = delete;
    DeviceModules& operator=(const DeviceModules&) = delete;

private:
    DB* mDB;  // not owned
    bool mCommandRegistered = false;
    Reset2defCmdListener mReset2def;
    FirmwareDBListener mFirmware;
    TimeProcHandler mTime;
};

// Registers the device-settings listener on "/config/device" of the
// process's database. Called once, by the module container.
void ProductPropsInit();
// Creates and registers the other three modules with db, for the life of
// the process. Called once, before the configuration is loaded.
void DEVUTIL_init(DB* db, DBPersistenceHelper* store);
