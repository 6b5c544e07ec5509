#include "nas/device/DeviceUtils.h"

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/Clock.h"
#include "common/Socket.h"
#include "db/DB.h"
#include "db/FileConfigStore.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestStore.h"
#include "libagent/ServiceHandler.h"
#include "nas/device/ProductProp.h"
#include "nas/device/Version.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ScopedEnv.h"

namespace {

// The shipped schema's database with a configuration store in temporary
// folders, loaded as the daemon loads it.
class DeviceDBTest : public ::testing::Test {
protected:
    DeviceDBTest() {
        props.modelName = "Verrano";
        props.macAddr[0] = "00:1A:2B:3C:4D:5E";
    }

    void load() {
        db.reset(new DB());
        db->registerListener("/config/device", deviceListener);
        modules.reset(new DeviceModules(db.get(), &store, &props));
        db->initPersistent(getVersion(), &store);
    }

    void setDevice(const char* hostname) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        DataSet settings = db->construct("DeviceSettings");
        if (hostname) settings.set("hostname", DataSet(hostname));
        db->set("/config/device", settings, txn.get(), true);
        ASSERT_TRUE(db->commit(txn)) << txn->getError();
    }
    std::string hostname() { return db->get("/config/device/hostname", nullptr, false).value(""); }

    ScopedEnv etc{"ZYLOR_ETCDIR", buildpaths::data("/etc").c_str()};
    dbtest::TempStore store;
    tProductProp props;
    DeviceDBListener deviceListener{&props};
    std::unique_ptr<DB> db;
    std::unique_ptr<DeviceModules> modules;
};

TEST_F(DeviceDBTest, StartUpWritesTheDeviceStatusAndFollowsTheSystemHostName) {
    load();
    DataSet status = db->get("/status/device", nullptr, false);
    ASSERT_NE(status, DataSet::NullDataSet);
    EXPECT_EQ(status.get("runningFirmware").value(), "2.0.49.0");
    EXPECT_EQ(status.get("hardwareModel").value(), "Verrano");
    EXPECT_EQ(status.get("rebootRequired").value(), "false");
    EXPECT_EQ(status.get("installedFirmware/version").value(""), "");

    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    EXPECT_EQ(hostname(), machine);
    // Stored, so the next start finds it.
    EXPECT_NE(store.storedText().find(machine), std::string::npos) << store.storedText();
}

// Without a MAC address a fresh configuration gets no default host name,
// so no device settings at all: the system's host name is stored all the same.
TEST_F(DeviceDBTest, FreshStartWithoutAMacAddressStillFollowsTheSystemHostName) {
    props.macAddr[0] = "";
    load();
    char machine[64];
    rs_get_machine_name(machine, sizeof machine);
    EXPECT_EQ(hostname(), machine);
    EXPECT_EQ(db->get("/status/device/hardwareModel", nullptr, false).value(""), "Verrano");
    EXPECT_NE(store.storedText().find(machine), std::string::npos) << store.storedText();
}

TEST_F(DeviceDBTest, EmptyHostNameBecomesTheModelAndTheMacDigits) {
    load();
    for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
        setDevice(empty);
        EXPECT_EQ(hostname(), "Verrano-4D5E");
    }
    setDevice("mybox");
    EXPECT_EQ(hostname(), "mybox");

    props.macAddr[0] = "aa:bb:cc:dd:ee:ff";
    setDevice("");
    EXPECT_EQ(hostname(), "Verrano-eeff");
    // No MAC address: no default to make.
    props.macAddr[0] = "";
    setDevice("");
    EXPECT_EQ(hostname(), "");
}

TEST_F(DeviceDBTest, TimeIsRightInUtcAlsoUnderDaylightSaving) {
    load();
    ScopedTimeZone zone("Europe/Berlin");
    // 2026-07-01 12:00:00 UTC, summer time in Berlin.
    ManualClock clock(1782907200);
    ScopedClock useClock(&clock);
    DataSet time = db->get("/proc/time", nullptr, false);
    EXPECT_EQ(time.get("TimeGMT").value(), "2026-07-01T12:00:00");
    EXPECT_EQ(time.get("LocalTime").value(), "2026-07-01T14:00:00");
    DataSet local = db->get("/proc/time/LocalTime", nullptr, false);
    EXPECT_TRUE(local.isType(DataSet::VALUE));
    EXPECT_EQ(local.value(), "2026-07-01T14:00:00");
}

TEST_F(DeviceDBTest, ResetToDefaultsDeletesTheStore) {
    load();
    setDevice("mybox");
    ASSERT_NE(store.storedText(), "");
    DataSet reply = db->executeCommand("/status/device", "reset2default", nullptr, "admin");
    EXPECT_EQ(reply, DataSet::NullDataSet);
    EXPECT_EQ(store.storedText(), "");
    EXPECT_EQ(access(store.image().c_str(), F_OK), -1);
    // The command also stopped the process's loop (the daemon's tests see
    // it end); let it run again for whatever comes next here.
    ServiceDispatcher::instance()->Restart();
}

}  // namespace
