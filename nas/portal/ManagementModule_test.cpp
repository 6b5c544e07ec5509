// The management module and the services commands against the test portal
// at the portal's fixed port, in a private network namespace.

#include "nas/portal/ManagementModule.h"

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/Password.h"
#include "db/DBEngine.h"
#include "db/DBException.h"
#include "nas/portal/ConnectionCallBack.h"
#include "nas/portal/tests/ManagementFixture.h"

using namespace mgmttest;

namespace {

// Stands in for the backup module.
class BackupStandIn : public ConnectionCallBack {
public:
    // Each call counts as one login. The server name is kept for the test to compare, while the
    // dispatcher is checked here on each call, because it is not stored.
    void connected(SSLCtx*, NASSession*, std::string server, DNSServiceInfo*,
                   SyncDispatcher* dispatcher) override {
        ++logins;
        lastServer = server;
        EXPECT_NE(dispatcher, nullptr);
    }
    void attached(DataSet, bool, char*) override {}
    // The conditional yields the counter itself, so a single increment lands in dropped when the
    // account settings took the link down and in lost when the link failed. The tests check the
    // two apart.
    void disconnected(bool byConfiguration) override { ++(byConfiguration ? dropped : lost); }
    int logins = 0, lost = 0, dropped = 0;
    std::string lastServer;
};

// Builds a flat object in which each value is text. A null value cannot be made this way, so a
// test that needs one sets it by hand.
DataSet params(std::initializer_list<std::pair<const char*, const char*>> items) {
    DataSet p(DataSet::OBJECT, nullptr, nullptr, false);
    for (const auto& item : items) p.set(item.first, DataSet(item.second));
    return p;
}

// Keeps a parameter that was not sent apart from one sent as null. The has check must come first,
// since at would throw for a missing name. The markers also make a failed comparison readable.
std::string param(const testportal::PortalCommand& c, const char* name) {
    if (!c.has(name)) return "(absent)";
    return c.params.at(name).isNull ? "(null)" : c.text(name);
}

// The "status" tree, unreadable and unwritable while failing is set.
class FailingStatusEngine : public DBEngine {
public:
    explicit FailingStatusEngine(DB* db) : DBEngine(db, "status") {}
    // Takes ownership of the engine being replaced. It has to run before the first access, because
    // mInner is null until then and check would hand out that null.
    void wrap(std::unique_ptr<DBEngine> inner) { mInner = std::move(inner); }
    DataSet get(std::vector<std::string>& path) override { return check()->get(path); }
    DataSet set(std::vector<std::string>& path, DataSet value) override {
        return check()->set(path, value);
    }
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override {
        return check()->add(path, value, pos);
    }
    DataSet remove(std::vector<std::string>& path) override { return check()->remove(path); }
    // Goes to the inner engine without check, so a flush still works while reads and writes fail.
    void flush() override { mInner->flush(); }

    bool failing = false;

private:
    // Looks at the flag on each access, so setting it takes effect at once. The throw comes before
    // the inner engine is touched, so a failed write leaves the stored tree as it was.
    DBEngine* check() {
        if (failing) throw DBException("status tree out of order");
        return mInner.get();
    }
    std::unique_ptr<DBEngine> mInner;
};

}  // namespace

class ManagementModuleTest : public ManagementFixture {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed and runs on.
    void enableAlert() {
        std::unique_ptr<DBTransaction> txn = db->startTransaction("admin");
        db->set("/config/logging/alert/specificAlerts/CloudConnectFailAlert", DataSet(true),
                txn.get(), true);
        ASSERT_TRUE(db->commit(txn));
    }
    // Moves the clock, runs the alert check once; the alerts raised so far.
    size_t alertsAfter(long seconds) {
        // The order matters: the clock moves, then the uptime is refreshed from it, then the check
        // runs. The handler is called directly, so no idle turn of the loop is needed. The count
        // is a running total: calls that return 0, 1, 1 mean that one alert was raised, by the
        // second call.
        clock.advance(seconds);
        rs_update_uptime(nullptr);
        module->IdleHandler();
        return eventCount(20050);
    }

    // The module logged in with the backup stand-in told; the portal's end
    // of the link, null when it did not come up.
    std::shared_ptr<testportal::PortalConnection> loggedIn() {
        module->setConnectionCallBack(&backup);
        setAccount("127.0.0.1", "alice", "wonderland");
        // ASSERT macros need a function returning void, so failure is reported as a null pointer,
        // which callers have to assert on before using the link.
        if (!awaitState("Connected")) return nullptr;
        return portal995->awaitConnection();
    }

    BackupStandIn backup;  // outlives the module, which TearDown deletes
};

TEST_F(ManagementModuleTest, AttachesStoresTheSecretLogsInAndPublishesTheLogin) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    module->setConnectionCallBack(&backup);
    setAccount("127.0.0.1", "alice", "wonderland");
    ASSERT_TRUE(awaitState("Connected"))
        << state() << " " << text("/status/services/ZYLORPortal/failedConnectionError");

    std::vector<testportal::PortalCommand> sent = accounts.commands();
    // Fatal on a mismatch, because the lines below index both commands. The order is part of the
    // check: a new account is attached first, and the login follows with the secret the attach
    // brought.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uri, "/users/alice");
    EXPECT_EQ(sent[0].name, "attachDevice");
    EXPECT_EQ(param(sent[0], "deviceMac"), "00:11:22:33:44:55");
    EXPECT_EQ(param(sent[0], "deviceType"), "NAS540");
    EXPECT_EQ(param(sent[0], "password"), "wonderland");
    EXPECT_EQ(param(sent[0], "serverName"), "127.0.0.1");
    // The host name is sent with a null value, while the login below leaves out privateIP
    // altogether; param tells these two cases apart.
    EXPECT_EQ(param(sent[0], "hostName"), "(null)");
    ASSERT_EQ(accounts.devices().size(), 1u);
    const std::string secret = accounts.devices()[0].sharedSecret;
    EXPECT_EQ(sent[1].uri, "/devices/device1");
    EXPECT_EQ(sent[1].name, "loginDevice");
    EXPECT_EQ(param(sent[1], "sharedSecret"), secret);
    EXPECT_EQ(param(sent[1], "isTempLogin"), "false");
    EXPECT_EQ(param(sent[1], "deviceUID"), "7001");
    EXPECT_EQ(param(sent[1], "privateIP"), "(absent)");
    // The streamed message is evaluated only when the expectation fails, so the first violation is
    // read only when there is one.
    EXPECT_TRUE(accounts.violations().empty()) << accounts.violations()[0];

    // The secret is kept obscured, with the identity the portal issued.
    std::string stored = text("/config/services/sharedSecret");
    EXPECT_TRUE(Password::isObscured(stored)) << stored;
    // The portal's clear secret must come back out of the stored text, so the obscured form has to
    // be reversible: the device sends the clear secret at each login.
    EXPECT_EQ(Password(stored).getClear(), secret);
    EXPECT_EQ(text("/config/services/deviceName"), "device1");
    EXPECT_EQ(text("/config/services/deviceUID"), "7001");

    EXPECT_EQ(text("/status/services/ZYLORPortal/connectedAddress"), "127.0.0.1");
    EXPECT_NE(text("/status/services/ZYLORPortal/establishedTime"), "(null)");
    EXPECT_EQ(db->get("/status/services/sla/subscribedServices", nullptr, false).length(), 2);
    EXPECT_EQ(text("/status/services/sla/calculatedQuota"), "107374182400");
    EXPECT_EQ(module->getBackupSessionID(), "session-device1");
    EXPECT_EQ(eventCount(20021), 1u);
    EXPECT_EQ(backup.logins, 1);
    EXPECT_EQ(backup.lastServer, "127.0.0.1");
    EXPECT_TRUE(module->isConnected());
}

// An account whose server name is taken away leaves nothing to connect to:
// the connection goes and no connector is left to try an empty name.
TEST_F(ManagementModuleTest, AccountWithoutAServerNameMakesNoConnection) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    module->setConnectionCallBack(&backup);
    setAccount("127.0.0.1", "alice", "wonderland");
    ASSERT_TRUE(awaitState("Connected"));
    setAccount("", "alice", "wonderland");
    // No wait comes before these checks, so the connector must be gone and the backup module told
    // by the time setAccount returns. The loss counts as dropped, not lost, because a settings
    // change caused it.
    EXPECT_EQ(module->getZYTPConnector(), nullptr);
    EXPECT_EQ(backup.dropped, 1);
    EXPECT_FALSE(module->isConnected());
    EXPECT_EQ(module->getServerName(), "");
}

TEST_F(ManagementModuleTest, WrongPasswordEndsTheConnectionAsAPermanentFailure) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setAccount("127.0.0.1", "alice", "looking-glass");
    const char* error = "/status/services/ZYLORPortal/failedConnectionError";
    // Waits for the error text and not for the state: the module starts out disconnected, so a
    // wait for that state could end before the attempt was made.
    ASSERT_TRUE(runUntil([&] { return text(error) != "(null)"; })) << state();
    EXPECT_EQ(text(error), "attach failed: Invalid user name or password");
    EXPECT_EQ(state(), "Disconnected");
    EXPECT_EQ(text("/status/services/ZYLORPortal/failedConnectionRetries"), "1");
    // The permanent interval (600 seconds by default) puts off the next try.
    EXPECT_NE(text("/status/services/ZYLORPortal/nextConnectionRetry"), "(null)");
    // A refused attach yields no secret, so nothing may be written to the account.
    EXPECT_EQ(text("/config/services/sharedSecret"), "(null)");
    ASSERT_EQ(eventCount(20023), 1u);
    EXPECT_NE(events->withCode(20023)[0].details.find("Invalid user name or password"),
              std::string::npos);
    EXPECT_EQ(eventCount(20021), 0u);
}

TEST_F(ManagementModuleTest, LostLinkIsPublishedAlertedAfterHoursAndReconnected) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    std::shared_ptr<testportal::PortalConnection> link = loggedIn();
    ASSERT_TRUE(link);
    link->drop();
    ASSERT_TRUE(awaitState("Disconnected"));
    EXPECT_EQ(eventCount(20022), 1u);
    EXPECT_EQ(backup.lost, 1);
    EXPECT_EQ(text("/status/services/ZYLORPortal/establishedTime"), "(null)");

    // The not-connected alert: six hours is not enough after a disconnect,
    // seven whole hours are; then not again within a day.
    enableAlert();
    // Read before the clock is moved on. The alert's text must carry the time the link went down,
    // not the time the alert was raised.
    time_t down = clock.now();
    // Worked through: 25199 seconds after the loss are six whole hours and raise nothing; one
    // second more makes 25200, seven whole hours, and the alert comes.
    EXPECT_EQ(alertsAfter(7 * 3600 - 1), 0u);
    ASSERT_EQ(alertsAfter(1), 1u);
    EXPECT_NE(events->withCode(20050)[0].details.find(toString(tDateTime(down))), std::string::npos)
        << events->withCode(20050)[0].details;
    EXPECT_EQ(alertsAfter(3600), 1u);

    // The connector's retry is long due: the link comes back and logs in.
    ASSERT_TRUE(runUntil([&] { return state() == "Connected"; }, 10000, 5)) << state();
    EXPECT_EQ(eventCount(20021), 2u);
    EXPECT_EQ(backup.logins, 2);
    // The attach happens once only. Its secret was stored, so the second connection goes straight
    // to the login: one attach and two logins make three.
    EXPECT_EQ(accounts.commands().size(), 3u);  // attach, login, login
}

// A lost link whose publication fails: the module knows it is down all the
// same, raises the event and tells the backup module.
TEST_F(ManagementModuleTest, LostLinkIsKnownWhenTheStatusCannotBeWritten) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    std::shared_ptr<testportal::PortalConnection> link = loggedIn();
    ASSERT_TRUE(link);
    std::unique_ptr<FailingStatusEngine> wrapper(new FailingStatusEngine(db.get()));
    // The raw pointer is taken before the move empties wrapper. The database then owns the new
    // engine, and the one it replaced comes back from registerEngine and goes into wrap.
    FailingStatusEngine* engine = wrapper.get();
    engine->wrap(db->registerEngine("status", std::move(wrapper), true));
    // Set only after the login was published and before the link drops, so the publication of the
    // loss is what fails.
    engine->failing = true;
    link->drop();
    // Asks the module itself, since reading the status tree throws while failing is set.
    ASSERT_TRUE(runUntil([&] { return !module->isConnected(); }));
    EXPECT_EQ(module->getState(), SERVICES_DISCONNECTED);
    EXPECT_EQ(backup.lost, 1);
    EXPECT_EQ(eventCount(20022), 1u);
    EXPECT_THROW(module->execute("ServicesStatus", "createFolder", "/status/services", nullptr,
                                 nullptr, "admin"),
                 Exception);
    // Put back so that later users of the status tree, teardown included, do not run into the
    // exception.
    engine->failing = false;
}

TEST_F(ManagementModuleTest, NeverConnectedDeviceAlertsOnceSixHoursOfUptimeHavePassed) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    setAccount("127.0.0.1", "alice", "looking-glass");
    ASSERT_TRUE(runUntil([&] { return text("/status/services/ZYLORPortal/failedConnectionError") != "(null)"; }))
        << state();
    enableAlert();
    // The next line computes from rs_uptime, so the value is brought up to date first.
    rs_update_uptime(nullptr);
    // Six hours are 21600 seconds. With an uptime of 100 the clock moves by 21499 to 21599, one
    // second short; the next call reaches 21600 and raises the alert.
    EXPECT_EQ(alertsAfter(6 * 3600 - static_cast<long>(rs_uptime()) - 1), 0u);
    ASSERT_EQ(alertsAfter(1), 1u);
    // With no disconnect to name, the alert carries the current time.
    EXPECT_NE(events->withCode(20050)[0].details.find(toString(tDateTime(clock.now()))),
              std::string::npos);
    // The day is counted from the first alert: 86399 seconds later the total is still 1, and the
    // next second completes 86400 and brings the second alert.
    EXPECT_EQ(alertsAfter(86399), 1u);
    EXPECT_EQ(alertsAfter(1), 2u);
    // A device whose account was removed has nothing to be connected to.
    ASSERT_EQ(commitServices(DataSet::NullDataSet), "");
    // A full day has passed again, so a third alert would be due if the account were still there;
    // the total stays at 2.
    EXPECT_EQ(alertsAfter(86400), 2u);
}

TEST_F(ManagementModuleTest, AttachAndCheckLoginRunAsTasksOnConnectionsOfTheirOwn) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    DataSet attach = params({{"server", "127.0.0.1"}, {"user", "alice"}, {"password", "wonderland"}});
    // The command returns at once with a task id; the work itself goes on in the background, and
    // its outcome is read from the task later.
    DataSet started = db->executeCommand("/status/services", "attach", &attach, "admin");
    int id = started.get("id").intValue();
    ASSERT_GT(id, 0);
    // One at a time.
    DataSet login = params({{"server", "127.0.0.1"}, {"user", "alice"}, {"sharedSecret", "x"}});
    // A different command is refused too, and the message names the one that is running: attach
    // and checkLogin share a single slot in the manager.
    try {
        db->executeCommand("/status/services", "checkLogin", &login, "admin");
        ADD_FAILURE() << "a second command started";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Already trying to Attach");
    }

    DataSet task = awaitTask(id);
    EXPECT_EQ(task.get("status").value(), "Completed");
    EXPECT_EQ(task.get("description").value(), "Finish successfully");
    ASSERT_EQ(accounts.devices().size(), 1u);
    EXPECT_EQ(task.get("result/rc").value(), "Attached");
    EXPECT_EQ(task.get("result/sharedSecret").value(), accounts.devices()[0].sharedSecret);
    EXPECT_EQ(task.get("result/deviceName").value(), "device1");
    EXPECT_EQ(task.get("result/deviceUID").value(), "7001");
    EXPECT_EQ(db->get("/config/services", nullptr, false), DataSet::NullDataSet);  // nothing stored
    // No account is stored at this point, so the management link has nothing to connect to and
    // this connection can only be the task's. It must be closed once the task is done.
    std::shared_ptr<testportal::PortalConnection> own = portal995->awaitConnection();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->awaitClosed());

    // The command line's attach stores the account; the management
    // connection then logs in with it.
    ManagementManager* manager = module->getManagementManager();
    // Called on the manager directly, so the task id is fetched with getTaskId and not taken from
    // a command's reply.
    manager->attachAndSave("", "attach", "", nullptr, &attach, "admin");
    task = awaitTask(manager->getTaskId());
    EXPECT_EQ(task.get("description").value(), "Finish successfully");
    // The portal gives the device it holds back.
    ASSERT_EQ(accounts.devices().size(), 1u);
    // Read again after the second attach, so the test does not depend on the portal keeping the
    // earlier secret.
    const std::string secret = accounts.devices()[0].sharedSecret;
    EXPECT_EQ(Password(text("/config/services/sharedSecret")).getClear(), secret);
    EXPECT_EQ(text("/config/services/deviceName"), "device1");
    EXPECT_EQ(text("/config/services/user"), "alice");
    EXPECT_EQ(text("/config/services/serverName"), "127.0.0.1");
    ASSERT_TRUE(awaitState("Connected"));

    // A login check with the secret in its stored form: a temporary login.
    DataSet check = params({{"server", "127.0.0.1"},
                            {"user", "alice"},
                            {"sharedSecret", Password(secret).getObscured().c_str()}});
    id = db->executeCommand("/status/services", "checkLogin", &check, "admin").get("id").intValue();
    task = awaitTask(id);
    EXPECT_EQ(task.get("status").value(), "Completed");
    EXPECT_EQ(task.get("description").value(), "Finish successfully");
    EXPECT_EQ(task.get("result/rc").value(), "LoggedIn");
    // Unlike an attach, a login check does not hand the secret back in its result.
    EXPECT_FALSE(task.get("result").isExist("sharedSecret"));
    // The last command is the check's own login, because the management link's login was already
    // over when the state became Connected.
    testportal::PortalCommand last = accounts.commands().back();
    EXPECT_EQ(last.name, "loginDevice");
    EXPECT_EQ(param(last, "isTempLogin"), "true");
    EXPECT_EQ(param(last, "sharedSecret"), secret);

    // Refused, and unreachable.
    DataSet wrong = params({{"server", "127.0.0.1"}, {"user", "alice"}, {"password", "nope"}});
    id = db->executeCommand("/status/services", "attach", &wrong, "admin").get("id").intValue();
    task = awaitTask(id);
    EXPECT_EQ(task.get("status").value(), "Failed");
    EXPECT_EQ(task.get("description").value(),
              "Failed to attach device: Invalid user name or password");
    EXPECT_EQ(task.get("result/rc").value(), "AttachFailed");
    // Another loopback address. The result code separates a portal that answered and refused,
    // AttachFailed, from one that was never reached, NoConnection.
    DataSet away = params({{"server", "127.0.0.2"}, {"user", "alice"}, {"password", "wonderland"}});
    id = db->executeCommand("/status/services", "attach", &away, "admin").get("id").intValue();
    task = awaitTask(id);
    EXPECT_EQ(task.get("description").value(), "Connection failure");
    EXPECT_EQ(task.get("result/rc").value(), "NoConnection");
    EXPECT_TRUE(accounts.violations().empty());
}

namespace {

// Refuses every change of the path it follows.
class Veto : public DBListener {
public:
    // Returning false stops the commit, and the text set on the transaction is the reason the
    // caller gets to see.
    bool verify(DB*, DBTransaction* txn, const std::string&, DataSet) override {
        txn->setError("refused by the test");
        return false;
    }
    const char* name() override { return "veto"; }
};

}  // namespace

// A portal's device id need not be a number: it is kept as the text the
// portal gave, in the stored account and in the attach task's result.
TEST_F(ManagementModuleTest, DeviceIdThatIsNoNumberIsKeptAsGiven) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    // Lets the test portal handle the request as usual and changes only the reply, so its own
    // record keeps the numeric id. Replies without that attribute pass through unchanged.
    portal995->setAapiHandler([this](const testportal::AapiRequest& r) {
        testportal::AapiAnswer a = accounts.handle(r);
        const std::string issued = "<att id=\"deviceUID\"><val>7001</val></att>";
        size_t at = a.body.find(issued);
        if (at != std::string::npos)
            a.body.replace(at, issued.size(), "<att id=\"deviceUID\"><val>dev-7f3a</val></att>");
        return a;
    });
    DataSet attach = params({{"server", "127.0.0.1"}, {"user", "alice"}, {"password", "wonderland"}});
    ManagementManager* manager = module->getManagementManager();
    manager->attachAndSave("", "attach", "", nullptr, &attach, "admin");
    DataSet task = awaitTask(manager->getTaskId());
    EXPECT_EQ(task.get("status").value(), "Completed") << task.get("description").value();
    EXPECT_EQ(task.get("result/deviceUID").value(), "dev-7f3a");
    EXPECT_EQ(text("/config/services/deviceUID"), "dev-7f3a");
}

TEST_F(ManagementModuleTest, AttachWhoseAccountCannotBeStoredFails) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    Veto veto;
    db->registerListener("/config/services", veto);
    DataSet attach = params({{"server", "127.0.0.1"}, {"user", "alice"}, {"password", "wonderland"}});
    ManagementManager* manager = module->getManagementManager();
    manager->attachAndSave("", "attach", "", nullptr, &attach, "admin");
    DataSet task = awaitTask(manager->getTaskId());
    // The listener is a local object and the database belongs to the fixture, so it must be
    // unregistered before the test ends, or the database would be left with a dangling reference.
    db->unregisterListener("/config/services", veto);
    EXPECT_EQ(task.get("status").value(), "Failed");
    EXPECT_EQ(task.get("description").value(), "Failed to save the account: refused by the test");
    EXPECT_EQ(db->get("/config/services", nullptr, false), DataSet::NullDataSet);
    // A failed save must free the manager's slot as well, or later commands would be turned away.
    EXPECT_FALSE(manager->isProcessing());
}

TEST_F(ManagementModuleTest, CommandsCheckTheirParametersAndTheState) {
    ZYLOR_IN_NET_NAMESPACE();
    start();
    DataSet noServer(DataSet::OBJECT, nullptr, nullptr, false);
    // The server is present but null, which is not the same as missing.
    noServer.set("server", DataSet::NullDataSet);
    noServer.set("user", DataSet("alice"));
    noServer.set("password", DataSet("x"));
    try {
        db->executeCommand("/status/services", "attach", &noServer, "admin");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to get server name");
    }
    DataSet none(DataSet::OBJECT, nullptr, nullptr, false);
    try {
        db->executeCommand("/status/services", "attachFolder", &none, "admin");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The device is not connected to the ZYLOR Portal.");
    }
    // Both commands were refused before a task started, so the slot is still free.
    EXPECT_EQ(module->getManagementManager()->isProcessing(), false);
}
