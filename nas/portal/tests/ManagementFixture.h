#pragma once

// The management module on a loop of the test's own, with the test portal
// on loopback at the portal's fixed port, the daemon's schema, an
// in-memory configuration, an event log that records every event and the
// background-task registry. Each test begins with
//     ZYLOR_IN_NET_NAMESPACE();
//     start();
// so that all of it lives in a private network namespace.

#include <memory>
#include <string>

#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "libagent/DummyIPHelper.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/tests/LoggerFixture.h"
#include "nas/ManagementSession.h"
#include "nas/portal/ManagementManager.h"
#include "nas/portal/ManagementModule.h"
#include "nas/portal/tests/ConnectorFixture.h"
#include "testportal/DeviceAccounts.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace mgmttest {

class ManagementFixture : public portaltest::ConnectorFixture {
protected:
    static const uint16_t kPortalPort = 995;

    void start() {
        etc.write("schema.xml", schemaText());
        etc.write("trustedCAs.pem", readFile(pki.caFile()));
        etcEnv.reset(new ScopedEnv("ZYLOR_ETCDIR", etc.path().c_str()));
        portal995.reset(new testportal::TestPortal(pki.leaf("127.0.0.1"), kPortalPort));
        accounts.addAccount("alice", "wonderland", "open sesame");
        portal995->setAapiHandler(accounts.handler());

        db.reset(new DB());
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
        logger.reset(new Logger(db.get(), LOG_SOURCE_LOCAL));
        db->setGenericLogger(logger.get());
        events = new logtest::RecordingWriter;
        logger->AddWriter(std::unique_ptr<LogWriter>(events));
        tasks.reset(new BgTaskMgr(db.get(), &loop));
        ipHelper.reset(new DummyIPHelper(&loop));
        session.reset(newManagementSession(db.get()));
        module.reset(new ManagementModule(db.get(), ipHelper.get(), session.get(),
                                          "00:11:22:33:44:55", "NAS540", &loop));
    }

    // The daemon's schema; a test may add to it.
    virtual std::string schemaText() { return readFile(buildpaths::data("/etc/schema.xml")); }

    void TearDown() override {
        module.reset();
        session.reset();
        ipHelper.reset();
        tasks.reset();
        if (db) db->setGenericLogger(nullptr);
        logger.reset();
        db.reset();
        portal995.reset();
    }

    // Commits the portal account settings.
    void setAccount(const char* server, const char* user, const char* password) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        DataSet settings = db->get("/config/services", nullptr, false);
        if (settings == DataSet::NullDataSet) settings = db->get("/defaults/ServicesSettings", nullptr, false);
        settings.set("serverName", DataSet(server));
        settings.set("user", user ? DataSet(user) : DataSet::NullDataSet);
        settings.set("password", password ? DataSet(password) : DataSet::NullDataSet);
        db->set("/config/services", settings, txn.get(), true);
        ASSERT_TRUE(db->commit(txn)) << txn->getError();
    }

    // Commits the portal account settings as they are given (null removes
    // them); the transaction's error, "" when it committed.
    std::string commitServices(DataSet settings) {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        db->set("/config/services", settings, txn.get(), true);
        if (db->commit(txn)) return "";
        return txn ? txn->getError() : "refused";
    }
    std::string text(const std::string& path) {
        DataSet v = db->get(path, nullptr, false);
        return v == DataSet::NullDataSet ? "(null)" : v.value();
    }
    std::string state() { return text("/status/services/ZYLORPortal/connectionState"); }
    bool awaitState(const char* wanted, int ms = 10000) {
        return runUntil([&] { return state() == wanted; }, ms);
    }
    size_t eventCount(int code) { return events->withCode(code).size(); }

    // The record of background task id once it has ended (or whatever it is
    // after ms).
    DataSet awaitTask(int id, int ms = 10000) {
        auto ended = [&] {
            DataSet t = tasks->GetTaskDataSet(id);
            return t != DataSet::NullDataSet && t.get("status").value() != "Running";
        };
        runUntil(ended, ms);
        return tasks->GetTaskDataSet(id);
    }

    TempDir etc{"mgmt-etc"};
    std::unique_ptr<ScopedEnv> etcEnv;
    testportal::DeviceAccounts accounts;
    std::unique_ptr<testportal::TestPortal> portal995;
    std::unique_ptr<DB> db;
    std::unique_ptr<Logger> logger;
    logtest::RecordingWriter* events = nullptr;  // owned by the logger
    std::unique_ptr<BgTaskMgr> tasks;
    std::unique_ptr<DummyIPHelper> ipHelper;
    std::unique_ptr<NASSession> session;
    std::unique_ptr<ManagementModule> module;
};

}  // namespace mgmttest
