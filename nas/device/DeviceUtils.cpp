#include "nas/device/DeviceUtils.h"

#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Socket.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/DBPersistenceHelper.h"
#include "db/DBTransaction.h"
#include "db/ProcDBEngine.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/LogCatalogue.h"
#include "nas/device/ProductProp.h"
#include "nas/device/Version.h"

namespace {

const char kDevicePath[] = "/config/device";
const char kHostNamePath[] = "/config/device/hostname";
const char kStatusPath[] = "/status/device";
const char kTimePath[] = "/proc/time";
const char kNetworkPath[] = "/status/network";

const tProductProp& propsOr(const tProductProp* props) { return props ? *props : GetProductProps(); }

// Port 0 with the machine's address, or a null one where the machine has
// none on its interfaces: the portal login reads it and sends it when set.
DataSet networkStatus(DB* db, const std::string& port, const std::string& address) {
    DataSet ip = db->construct("PortIpStatus");
    ip.set("address", address.empty() ? DataSet::NullDataSet : DataSet(address.c_str()));
    DataSet entry = db->construct("NetworkPortStatus");
    entry.set("name", DataSet(port.c_str()));
    entry.set("ip", ip);
    DataSet ports(DataSet::LIST, nullptr, nullptr, false);
    ports.add(entry);
    DataSet status = db->construct("NetworkStatus");
    status.set("ports", ports);
    return status;
}

}  // namespace

std::string DeviceDBListener::defaultHostName(const tProductProp& props) {
    std::string unique = GetMacUniqueStr(props, 0);
    // Without a MAC address there is no default to make: the name stays
    // unset, and the system's host name fills it at the next start.
    if (unique.size() < 4) return "";
    return props.modelName + "-" + unique.substr(unique.size() - 4);
}

bool DeviceDBListener::canonize(DB* db, DBTransaction* txn, const std::string&, DataSet data,
                                std::vector<std::string>*) {
    if (data != DataSet::NullDataSet && data.isExist("hostname")) {
        DataSet host = data.get("hostname");
        if (host != DataSet::NullDataSet && !host.value("").empty()) return false;
    }
    std::string name = defaultHostName(propsOr(mProps));
    if (name.empty()) return false;
    if (data == DataSet::NullDataSet) {
        // The settings were removed: they come back with the default name.
        DataSet settings = db->constructFromPath(kDevicePath);
        settings.set("hostname", DataSet(name.c_str()));
        db->set(kDevicePath, settings, txn, false);
    } else {
        db->set(kHostNamePath, DataSet(name.c_str()), txn, false);
    }
    return true;
}

void DeviceDBListener::apply(DB*, DBTransaction* txn, const std::string&, DataSet) {
    if (txn && txn->isInit()) return;
    LogAuditLog("Device Settings", CHANGE_CHANGED, "", txn ? txn->getUsername() : "");
}

void FirmwareDBListener::apply(DB*, DBTransaction* txn, const std::string&, DataSet) {
    if (!txn || !txn->isInit()) return;
    const tProductProp& props = propsOr(mProps);
    DataSet status = mDB->construct("DeviceStatus");
    status.set("runningFirmware", DataSet(getVersionStr()));
    status.set("uptime", DataSet(""));
    status.set("hardwareModel", DataSet(props.modelName.c_str()));
    status.set("rebootRequired", DataSet(false));
    status.set("SerialNumber", DataSet(""));
    status.set("installedFirmware/version", DataSet(""));
    status.set("installedFirmware/md5", DataSet(""));
    mDB->setWithTransaction(kStatusPath, status);
    try {
        // Test properties stand for no machine of ours: no address.
        std::string address = mProps ? "" : ProductProp::instance().ipAddress();
        std::string port = mProps ? "" : ProductProp::instance().portName();
        mDB->setWithTransaction(kNetworkPath, networkStatus(mDB, port, address));
    } catch (const Exception& e) {
        DlogFunc(DLOG_WARNING, "Can't publish the network status: %s", e.what());
    }

    // A fresh configuration on a device without a default host name has no
    // settings object yet: nothing below it can be read or written.
    DataSet device = mDB->get(kDevicePath, txn, false);
    DataSet configured = device == DataSet::NullDataSet || !device.isExist("hostname") ? DataSet::NullDataSet
                                                                                        : device.get("hostname");
    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    std::string current = configured == DataSet::NullDataSet ? "" : configured.value("");
    if (current == machine) return;
    if (device == DataSet::NullDataSet) {
        DataSet settings = mDB->constructFromPath(kDevicePath);
        settings.set("hostname", DataSet(machine));
        mDB->setWithTransaction(kDevicePath, settings);
    } else {
        mDB->setWithTransaction(kHostNamePath, DataSet(machine));
    }
}

DataSet TimeProcHandler::supply(const std::string& path) {
    tDateTime now(static_cast<long>(Clock::get().now()));
    DataSet time(DataSet::OBJECT, "DeviceTime", nullptr, false);
    // Broken down as UTC and printed as such: right whatever the daylight
    // saving of the local zone.
    time.setAttribute("TimeGMT", DataSet(now.strVal(false).c_str()));
    time.setAttribute("LocalTime", DataSet(now.strVal(true).c_str()));
    return time.getSubPath(path.c_str(), 2);
}

DataSet Reset2defCmdListener::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                      DataSet*, const std::string&) {
    mStore->deleteSettings();
    // Whoever started the daemon learns why it stopped with status 0.
    DlogFunc(DLOG_INFO, "Reset to defaults: the stored configuration is deleted; stopping");
    ServiceDispatcher::instance()->Shutdown();
    return DataSet::NullDataSet;
}

DeviceModules::DeviceModules(DB* db, DBPersistenceHelper* store, const tProductProp* props)
    : mDB(db), mReset2def(store), mFirmware(db, props) {
    // A schema without these classes gives a daemon without them, not none.
    try {
        db->registerCommandListener("DeviceStatus", "reset2default", &mReset2def, CMD_PERM_WRITE, "");
        mCommandRegistered = true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_WARNING, "Can't register reset2default: %s", e.what());
    }
    db->registerListener(kStatusPath, mFirmware);
    auto* proc = dynamic_cast<ProcDBEngine*>(db->getEngineByName("proc"));
    if (RS_ASSERT(proc) && !proc->registerHandler(kTimePath, &mTime))
        DlogFunc(DLOG_WARNING, "Can't register the handler of %s", kTimePath);
}

DeviceModules::~DeviceModules() {
    if (mCommandRegistered) mDB->unregisterCommandListener("DeviceStatus", "reset2default", "");
    mDB->unregisterListener(kStatusPath, mFirmware);
    if (auto* proc = dynamic_cast<ProcDBEngine*>(mDB->getEngineByName("proc"))) proc->unregisterHandler(&mTime);
}

void ProductPropsInit() {
    static DeviceDBListener listener;
    DB::instance()->registerListener(kDevicePath, listener);
}

void DEVUTIL_init(DB* db, DBPersistenceHelper* store) {
    // The process owns them to its end: the database keeps their addresses.
    static DeviceModules* s_modules = nullptr;
    RS_ASSERT_TEXT(!s_modules, "!s_reset2def");
    s_modules = new DeviceModules(db, store);
}
