/*
 * Checks how command listeners are registered and looked up, and how commands run through a
 * session, at once or over time. TestListener either answers immediately or hands out a
 * FakeCommand and keeps the response pointer, so that a test plays the running command by calling
 * that response itself. FakeCommand and Requester append to one shared list of events, whose order
 * therefore shows who was told first. SetUp gives the tests the same registrations and stored
 * objects to start from.
 */
#include "db/CommandListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/CmdResponseIface.h"
#include "db/DBException.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "db/tests/DataSetTestUtil.h"
#include "db/tests/SessionFixture.h"

using sessiontest::SessionFixture;
using dbtest::failure;

namespace {

const char* const kNoPermission = "You do not have sufficient permissions to perform this operation";

// What happened, in order, across listeners, commands and requesters.
typedef std::vector<std::string> Events;

// Stands for a command in progress. It only notes that it was aborted and never reports; a test
// reports in its place through TestListener::responses.
class FakeCommand : public OngoingCommandIface {
public:
    FakeCommand(Events& events, const std::string& name) : mEvents(events), mName(name) {}
    void abortCommand() override { mEvents.push_back(mName + " aborted"); }
    // Differs from the 0 that a session's record gives without a command, so a test can see that
    // the record passes the call on.
    unsigned int getTimeout() override { return 42; }

private:
    Events& mEvents;
    std::string mName;
};

class Requester : public CmdResponseIface {
public:
    Requester(Events& events, const std::string& name) : mEvents(events), mName(name) {}
    void cmdComplete(DataSet result) override {
        mEvents.push_back(mName + " complete " + result.value(""));
        if (onReport) onReport();
    }
    void cmdError(int code, const std::string& text) override {
        mEvents.push_back(mName + " error " + std::to_string(code) + " " + text);
        if (onReport) onReport();
    }
    void cmdAborted() override {
        mEvents.push_back(mName + " aborted");
        if (onReport) onReport();
    }
    // Runs as the last step of a report, after the event is recorded, so it may end the session
    // that is reporting. Empty unless a test sets it.
    std::function<void()> onReport;

private:
    Events& mEvents;
    std::string mName;
};

// Serves "Services.reconnect" and "Task.start"; keeps commands running when
// asked to, and remembers what it was called with.
class TestListener : public CommandListener {
public:
    explicit TestListener(Events& events) : mEvents(events) {}

    DataSet execute(const std::string& classId, const std::string& method,
                    const std::string& path, DataSet* object, DataSet* params,
                    const std::string& user) override {
        // Gives lines such as "Task.resize at /config/tasks/nightly by alice with 7". Recorded
        // before the throw below, so a failing call is listed too.
        calls.push_back(classId + "." + method + " at " + path + " by " + user +
                        (params ? " with " + params->value("") : " without param"));
        // Keeps the object itself, not the pointer, so that a test can look at it after the call
        // is over.
        lastObject = object ? *object : DataSet::NullDataSet;
        if (throwText) throw Exception(throwText);
        return DataSet(("done " + method).c_str());
    }

    OngoingCommandIface* executeOngoing(const std::string& classId, const std::string& method,
                                        const std::string& path, DataSet* object,
                                        DataSet* params, const std::string& user,
                                        CmdResponseIface* response) override {
        // The base version calls execute above and reports before it returns null, so this way
        // neither responses nor commands grows.
        if (!keepRunning)
            return CommandListener::executeOngoing(classId, method, path, object, params, user,
                                                   response);
        calls.push_back(classId + "." + method + " started");
        // Throws before the response is kept or a command is made, so a failed start leaves
        // nothing behind in the listener.
        if (throwText) throw Exception(throwText);
        responses.push_back(response);
        // The size is read before the new entry goes in, so the first command is "command1". The
        // listener owns the commands; the pointer returned stays valid when the vector grows,
        // because only the unique_ptr moves.
        commands.emplace_back(new FakeCommand(mEvents, "command" + std::to_string(commands.size() + 1)));
        return commands.back().get();
    }

    std::vector<std::string> calls;
    DataSet lastObject;
    // Chooses between the two ways executeOngoing can end: false reports at once, true leaves a
    // command running.
    bool keepRunning = false;
    const char* throwText = nullptr;
    std::vector<CmdResponseIface*> responses;
    std::vector<std::unique_ptr<FakeCommand>> commands;

private:
    Events& mEvents;
};

class CommandListenerTest : public SessionFixture {
protected:
    CommandListenerTest() : listener(events) {}

    void SetUp() override {
        // An empty prefix begins any path, so these registrations serve every object of their
        // class. Only status is open to a session that may just read.
        db->registerCommandListener("Services", "reconnect", &listener, CMD_PERM_WRITE, "");
        db->registerCommandListener("Services", "status", &listener, CMD_PERM_READ, "");
        db->registerCommandListener("Task", "start", &listener, CMD_PERM_WRITE, "");
        db->registerCommandListener("Task", "resize", &listener, CMD_PERM_WRITE, "");
        auto s = adminSession();
        DataSet server("portal.example");
        s->set("/config/services/serverName", &server);
        // The name is also the last step of the object's path, /config/tasks/nightly, which the
        // tests use.
        DataSet task = makeObject("Task", {{"name", "nightly"}});
        s->add("/config/tasks", &task);
        ASSERT_TRUE(s->commit());
    }

    static DataSet userCommand(const char* name, DataSet param = DataSet::NullDataSet) {
        return NASSession::generateCmdDS(name, param, NASSession::CMD_USER_DEFINED);
    }

    // Declared before listener, which is constructed with a reference to it.
    Events events;
    TestListener listener;
};

// The registry.

TEST_F(CommandListenerTest, SecondRegistrationOfAKeyIsRefused) {
    // A different listener on the same key, to show that the key alone decides and the listener
    // does not matter.
    TestListener other(events);
    EXPECT_EQ(failure([&] {
                  db->registerCommandListener("Task", "start", &other, CMD_PERM_WRITE, "");
              }),
              "Another command listener already registered on Task.start:");
}

TEST_F(CommandListenerTest, RegistrationNeedsTheClassAndTheMethod) {
    EXPECT_THROW(db->registerCommandListener("Nope", "start", &listener, CMD_PERM_WRITE, ""),
                 NoSuchElementEx);
    // Class Task is known here and only the method is not, whereas the first case fails on the
    // class.
    EXPECT_THROW(db->registerCommandListener("Task", "stop", &listener, CMD_PERM_WRITE, ""),
                 NoSuchElementEx);
}

TEST_F(CommandListenerTest, PrefixesServeTheirOwnPathsAndNeverOverlap) {
    // The registration from SetUp has an empty prefix, which would overlap both prefixes used
    // below, so it has to go first.
    db->unregisterCommandListener("Task", "start", "");
    TestListener a(events), b(events);
    db->registerCommandListener("Task", "start", &a, CMD_PERM_WRITE, "/config/tasks/a");
    // /config/tasks begins /config/tasks/a, so the two keys count as equal. The message names the
    // key already present, not the one refused.
    EXPECT_EQ(failure([&] {
                  db->registerCommandListener("Task", "start", &b, CMD_PERM_WRITE, "/config/tasks");
              }),
              "Another command listener already registered on Task.start:/config/tasks/a");
    // Differs from /config/tasks/a in its last character, so neither prefix begins the other and
    // both can stand.
    db->registerCommandListener("Task", "start", &b, CMD_PERM_WRITE, "/config/tasks/n");

    // "/config/tasks/n" begins "/config/tasks/nightly".
    EXPECT_EQ(db->executeCommand("/config/tasks/nightly", "start", nullptr, "admin").value(),
              "done start");
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(b.calls.size(), 1u);

    // The lookup does match a registration here, but removal wants the exact prefix and refuses a
    // shorter one.
    EXPECT_EQ(failure([&] { db->unregisterCommandListener("Task", "start", "/config/tasks"); }),
              "No command listener is registered on Task.start:/config/tasks");
    db->unregisterCommandListener("Task", "start", "/config/tasks/n");
    // Only the prefix ending in /a is left, and it does not begin this path. The error shows the
    // full object path in place of a prefix.
    EXPECT_EQ(failure([&] { db->executeCommand("/config/tasks/nightly", "start", nullptr, ""); }),
              "No command listener is registered on Task.start:/config/tasks/nightly");
}

TEST_F(CommandListenerTest, LookupNeedsOneObjectAndAValidParameter) {
    // error is the exact text expected; null accepts any exception, as long as there is one.
    struct Case {
        const char* path;
        const char* method;
        const char* error;
    } cases[] = {
        {"/config/tasks", "start", "Can't execute command start on path /config/tasks"},
        {"/config/note", "start", "Can't execute command start on path /config/note"},
        {"/config/tasks/nightly", "resize", "Method resize expects a parameter"},
        {"/config/tasks/nightly", "stop", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        eCmdPermType access;
        CommandListener* found = nullptr;
        std::string classId;
        DataSet object;
        std::string error = failure(
            [&] { db->getExecParams(c.path, c.method, nullptr, access, found, classId, object); });
        if (c.error)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_NE(error, "no exception");
    }
}

TEST_F(CommandListenerTest, LookupHandsBackListenerAccessClassAndStoredObject) {
    // Starts with the value that the first lookup must not give, so that reading CMD_PERM_READ
    // proves it was written.
    eCmdPermType access = CMD_PERM_WRITE;
    CommandListener* found = nullptr;
    std::string classId;
    DataSet object;
    DataSet size(5);
    db->getExecParams("/config/services", "status", nullptr, access, found, classId, object);
    EXPECT_EQ(access, CMD_PERM_READ);
    EXPECT_EQ(found, &listener);
    EXPECT_EQ(classId, "Services");
    EXPECT_EQ(object.get("serverName").value(), "portal.example");

    // Reuses the same variables: access has to go from read to write and classId from Services to
    // Task, so nothing may be left over from the first lookup.
    db->getExecParams("/config/tasks/nightly", "resize", &size, access, found, classId, object);
    EXPECT_EQ(access, CMD_PERM_WRITE);
    EXPECT_EQ(classId, "Task");
}

TEST_F(CommandListenerTest, DerivedObjectIsServedUnderItsFieldsClass) {
    auto s = adminSession();
    // No listener is registered for NightlyTask. The object sits in a list whose field is of class
    // Task, and the command is looked up under that class.
    DataSet nightly = makeObject("NightlyTask", {{"name", "late"}, {"hour", "3"}});
    s->add("/config/tasks", &nightly);
    ASSERT_TRUE(s->commit());
    EXPECT_EQ(db->executeCommand("/config/tasks/late", "start", nullptr, "admin").value(),
              "done start");
    EXPECT_EQ(listener.calls.back(), "Task.start at /config/tasks/late by admin without param");
}

// Commands through a session.

TEST_F(CommandListenerTest, UserDefinedCommandReachesItsListener) {
    // The name given to the session is the user the listener gets to see.
    auto s = adminSession("alice");
    DataSet command = userCommand("reconnect");
    EXPECT_EQ(s->execute("/config/services", &command).value(), "done reconnect");
    EXPECT_EQ(listener.calls,
              std::vector<std::string>{"Services.reconnect at /config/services by alice without param"});
    EXPECT_EQ(listener.lastObject.get("serverName").value(), "portal.example");

    DataSet resize = userCommand("resize", DataSet(7));
    s->execute("/config/tasks/nightly", &resize);
    EXPECT_EQ(listener.calls.back(), "Task.resize at /config/tasks/nightly by alice with 7");
}

TEST_F(CommandListenerTest, CommandTypeDecidesWhoRunsIt) {
    auto s = adminSession();
    // Without a type the command is treated as user-defined and still reaches the listener.
    DataSet noType(DataSet::OBJECT, nullptr, nullptr, false);
    noType.set("name", DataSet("reconnect"));
    EXPECT_EQ(s->execute("/config/services", &noType).value(), "done reconnect");

    DataSet otherCase = NASSession::generateCmdDS("get-multi", DataSet(1), NASSession::CMD_DB);
    // Types are compared with case: "db" is known and "DB" is not. The message joins the type on
    // without a space.
    otherCase.set("type", DataSet("DB"));
    EXPECT_EQ(failure([&] { s->execute("/config/services", &otherCase); }),
              "Unknown command typeDB");

    DataSet noName(DataSet::OBJECT, nullptr, nullptr, false);
    EXPECT_THROW(s->execute("/config/services", &noName), DBException);
}

TEST_F(CommandListenerTest, CommandNeedsItsAccessKind) {
    auto reader = session(1, "Local");
    DataSet reconnect = userCommand("reconnect");
    // reconnect and status are sent to the same object by the same session, so only the access
    // kind they were registered with tells them apart.
    EXPECT_EQ(failure([&] { reader->execute("/config/services", &reconnect); }), kNoPermission);
    // The refusal comes before the listener is called, not after it has already acted.
    EXPECT_TRUE(listener.calls.empty());
    DataSet status = userCommand("status");
    EXPECT_EQ(reader->execute("/config/services", &status).value(), "done status");
}

TEST_F(CommandListenerTest, ImmediateCommandReportsBeforeReturningAndKeepsTheRecordPrepared) {
    auto s = adminSession();
    Requester requester(events, "req");
    DataSet command = userCommand("reconnect");
    // Null means that nothing is left to wait for or abort; the report has already arrived by
    // then.
    EXPECT_EQ(s->executeOngoing("/config/services", &command, &requester), nullptr);
    EXPECT_EQ(events, Events{"req complete done reconnect"});
    EXPECT_FALSE(s->hasOngoingCommands());

    // The record kept for the next command. A timeout of 0 shows that no command is attached to
    // it.
    NASSession::SessOngoingCommand* prepared = s->getOngoingCmd();
    EXPECT_EQ(prepared->getTimeout(), 0u);
    EXPECT_EQ(s->executeOngoing("/config/services", &command, &requester), nullptr);
    // The same record as before the second command: one that finishes at once does not use it up,
    // so the next can have it.
    EXPECT_EQ(s->getOngoingCmd(), prepared);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(CommandListenerTest, RunningCommandCompletesOnce) {
    listener.keepRunning = true;
    auto s = adminSession();
    Requester requester(events, "req");
    DataSet command = userCommand("reconnect");
    OngoingCommandIface* running = s->executeOngoing("/config/services", &command, &requester);
    ASSERT_NE(running, nullptr);
    EXPECT_NE(running, listener.commands[0].get());  // the requester sees the session's record
    EXPECT_EQ(running->getTimeout(), 42u);
    EXPECT_TRUE(s->hasOngoingCommands());
    EXPECT_TRUE(events.empty());

    // Plays the running command finishing. The listener was given the session's response, which
    // passes the result on to the requester.
    listener.responses[0]->cmdComplete(DataSet("connected"));
    EXPECT_EQ(events, Events{"req complete connected"});
    EXPECT_FALSE(s->hasOngoingCommands());
    // Ending the session must not abort a command that has completed, so no second event may
    // follow.
    s.reset();
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(CommandListenerTest, RunningCommandFailureReachesTheRequester) {
    listener.keepRunning = true;
    auto s = adminSession();
    Requester requester(events, "req");
    DataSet command = userCommand("reconnect");
    s->executeOngoing("/config/services", &command, &requester);
    // Code and text both have to arrive unchanged; the event shows them as "error 5 portal
    // unreachable".
    listener.responses[0]->cmdError(5, "portal unreachable");
    EXPECT_EQ(events, Events{"req error 5 portal unreachable"});
    EXPECT_FALSE(s->hasOngoingCommands());
}

TEST_F(CommandListenerTest, RequesterAbortStopsTheCommandSilently) {
    listener.keepRunning = true;
    auto s = adminSession();
    Requester requester(events, "req");
    DataSet command = userCommand("reconnect");
    OngoingCommandIface* running = s->executeOngoing("/config/services", &command, &requester);
    // The one who aborts needs no notice, so only the command's own event appears and no "req
    // aborted".
    running->abortCommand();
    EXPECT_EQ(events, Events{"command1 aborted"});
    EXPECT_FALSE(s->hasOngoingCommands());
}

TEST_F(CommandListenerTest, EndingTheSessionAbortsRunningCommandsOldestFirst) {
    listener.keepRunning = true;
    auto s = adminSession();
    Requester first(events, "req1"), second(events, "req2");
    DataSet reconnect = userCommand("reconnect");
    DataSet start = userCommand("start");
    s->executeOngoing("/config/services", &reconnect, &first);
    s->executeOngoing("/config/tasks/nightly", &start, &second);
    // For each command the command itself is stopped first and its requester told next, before the
    // following command is touched.
    s.reset();
    EXPECT_EQ(events, (Events{"command1 aborted", "req1 aborted", "command2 aborted", "req2 aborted"}));
}

TEST_F(CommandListenerTest, ListenerFailureReachesTheCallerAndLeavesNothingRunning) {
    listener.keepRunning = true;
    // Together with keepRunning this throws out of the listener's executeOngoing, after the
    // session has begun to start the command.
    listener.throwText = "busy";
    auto s = adminSession();
    Requester requester(events, "req");
    DataSet command = userCommand("reconnect");
    EXPECT_EQ(failure([&] { s->executeOngoing("/config/services", &command, &requester); }), "busy");
    EXPECT_FALSE(s->hasOngoingCommands());
    // The record used for the failed start is free of any command again.
    EXPECT_EQ(s->getOngoingCmd()->getTimeout(), 0u);
    s.reset();
    EXPECT_TRUE(events.empty());  // the requester never heard of it
}

TEST_F(CommandListenerTest, RequesterMayEndItsSessionInsideTheReport) {
    std::unique_ptr<NASSession> s = adminSession();
    Requester requester(events, "req");
    // Destroys the session while its own report is still on the stack, so after the report the
    // session may not touch its members.
    requester.onReport = [&] { s.reset(); };
    DataSet command = userCommand("reconnect");

    listener.keepRunning = true;
    s->executeOngoing("/config/services", &command, &requester);
    // First way: the report comes from the running command, outside any call on the session.
    listener.responses[0]->cmdComplete(DataSet("ok"));
    EXPECT_EQ(s, nullptr);

    s = adminSession();
    listener.keepRunning = false;
    // Second way: the report comes from inside executeOngoing of the very session that it ends.
    s->executeOngoing("/config/services", &command, &requester);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(events, (Events{"req complete ok", "req complete done reconnect"}));
}

TEST_F(CommandListenerTest, RequesterMayEndItsSessionWhenToldOfAnAbort) {
    listener.keepRunning = true;
    std::unique_ptr<NASSession> s = adminSession();
    Requester first(events, "req1"), second(events, "req2");
    // Ends the session while cancelOngoingCommands is still going through the commands, with the
    // second one not yet aborted.
    first.onReport = [&] { s.reset(); };
    DataSet reconnect = userCommand("reconnect");
    DataSet start = userCommand("start");
    s->executeOngoing("/config/services", &reconnect, &first);
    s->executeOngoing("/config/tasks/nightly", &start, &second);
    s->cancelOngoingCommands();
    EXPECT_EQ(s, nullptr);
    // Both loops, the cancelling one and that of the ending session, must together abort each
    // command just once and in order.
    EXPECT_EQ(events, (Events{"command1 aborted", "req1 aborted", "command2 aborted", "req2 aborted"}));
}

TEST_F(CommandListenerTest, GeneratedCommandObjects) {
    DataSet user = NASSession::generateCmdDS("reconnect", DataSet::NullDataSet,
                                             NASSession::CMD_USER_DEFINED);
    // A command is a generic object that belongs to no schema class.
    EXPECT_EQ(user.getClass(), nullptr);
    EXPECT_EQ(user.get("type").value(), "user-defined");
    EXPECT_EQ(user.get("name").value(), "reconnect");
    // A null parameter leaves the field out altogether instead of storing a null in it.
    EXPECT_FALSE(user.isExist("param"));

    DataSet param = makeObject("DBQueryParam", {{"key", "name"}, {"value", "a"}});
    DataSet db = NASSession::generateCmdDS("query", param, NASSession::CMD_DB);
    EXPECT_EQ(db.get("type").value(), "db");
    EXPECT_EQ(db.get("param").get("key").value(), "name");
}

}  // namespace
