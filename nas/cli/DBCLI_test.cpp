/*
 * Drives the database and debug commands as typed lines and checks both the printed answer and the
 * state left behind. The clients of a test share one CLIHandler but hold a management session
 * each, so a test can compare what two clients see; committed values are read back through a
 * further, fresh session. SlowStart plays a method that keeps running until told to finish, and
 * SharesVeto a listener that refuses a commit. The debug level and the syslog path are
 * process-wide, so they are set again afterwards.
 */
#include "nas/cli/DBCLI.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/Dlog.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/OngoingCommandIface.h"
#include "db/tests/SessionFixture.h"
#include "nas/cli/CLIHandler.h"
#include "nas/cli/tests/CLITestSession.h"
#include "testsupport/TempDir.h"

namespace {

// "start" of a Task runs until the test finishes it.
class SlowStart : public CommandListener, public OngoingCommandIface {
public:
    DataSet execute(const std::string&, const std::string&, const std::string&, DataSet*,
                    DataSet*, const std::string&) override {
        return DataSet("done");
    }
    // Keeps the response for a later finish() and returns itself as the handle through which the
    // running method can be aborted.
    OngoingCommandIface* executeOngoing(const std::string&, const std::string&,
                                        const std::string&, DataSet*, DataSet*,
                                        const std::string&, CmdResponseIface* response) override {
        mResponse = response;
        return this;
    }
    // Only forgets the response, so a later finish() reports nothing; the text a client sees after
    // a cancel is not printed here.
    void abortCommand() override { mResponse = nullptr; }
    unsigned int getTimeout() override { return 60; }

    void finish(const char* result) {
        CmdResponseIface* r = mResponse;
        // Cleared before the call, since the command line's response handler deletes itself once
        // the outcome is printed and the pointer would dangle.
        mResponse = nullptr;
        if (r) r->cmdComplete(DataSet(result));
    }
    bool running() const { return mResponse != nullptr; }

private:
    CmdResponseIface* mResponse = nullptr;
};

// Refuses every change to the shares, as a module vetoes settings it can't
// take.
class SharesVeto : public DBListener {
public:
    bool verify(DB*, DBTransaction* txn, const std::string&, DataSet) override {
        txn->setError("The shares are fixed on this device");
        return false;
    }
    const char* name() override { return "shares veto"; }
};

// Clients are locals of the test bodies, so they are gone before the handler on whose definition
// they were built.
class DBCLITest : public sessiontest::SessionFixture {
protected:
    DBCLITest() : handler(8000), savedLevel(gDLevel) {
        initDBCommands(&handler);
        initGenericDbgCommands(&handler);
        // No start callback is given, because client() puts the DBCLICtx in place itself; the
        // destroy callback is still needed to delete it when a client ends.
        handler.setContext(nullptr, cli_destroy_db_context, nullptr);
        db->registerCommandListener("Task", "start", &slow, CMD_PERM_WRITE, "");
    }
    ~DBCLITest() override {
        // slow is a member, so it is unregistered here, before the members are destroyed;
        // otherwise the database would keep a pointer to a dead listener.
        db->unregisterCommandListener("Task", "start", "");
        gDLevel = savedLevel;
    }

    // A command-line client with a management session of its own.
    std::unique_ptr<clitest::CLITestSession> client() {
        std::unique_ptr<clitest::CLITestSession> c(
            new clitest::CLITestSession(handler.getCLIDef()));
        c->cli.state->session = new DBCLICtx(adminSession().release(), &c->cli);
        return c;
    }
    // Reads through a new session, so it shows committed values and not those of a client's open
    // transaction. A null value comes back as "<null>", which keeps it apart from an empty string.
    std::string stored(const char* path) {
        DataSet value = adminSession()->get(path);
        return value == DataSet::NullDataSet ? "<null>" : value.value();
    }

    CLIHandler handler;
    SlowStart slow;
    uint32_t savedLevel;
};

TEST_F(DBCLITest, WrongWordCountsAndPathsGetTheirUsage) {
    auto c = client();
    struct Case {
        const char* line;
        const char* answer;
    };
    // For set and add, one word after the path is a value, and more must come in pairs: "a 1 b"
    // leaves b without a value. A debug mask must fit 32 bits, so 0x100000000, one above the
    // largest, is refused like -1. One unknown level name is enough to refuse the whole line.
    const Case cases[] = {
        {"show", "Specify a variable to show (e.g. /config/device/hostname)\r\n"},
        {"show /config a", "Specify a variable to show (e.g. /config/device/hostname)\r\n"},
        {"show config", "The path must start with a '/' (e.g. /config/device/hostname)\r\n"},
        {"set", "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"set /config/note", "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"set /config/x a 1 b", "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"set config/note x", "The path must start with a '/' (e.g. /config/device/hostname)\r\n"},
        {"add", "Specify a variable to add: add <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"add /config/shares a b c", "Specify a variable to add: add <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"del", "Specify a variable to del\r\n"},
        {"exec /config", "Specify a variable to add: exec <path> <command> [<field> <val> <field> <val> ...]\r\n"},
        {"exec /config/tasks/t start a b c", "Specify a variable to add: exec <path> <command> [<field> <val> <field> <val> ...]\r\n"},
        {"dbexec x y", "The path must start with a '/' (e.g. /config/device/hostname)\r\n"},
        {"dbg refs", "Specify a path to show references to and an optional results path prefix\r\n"},
        {"dbg refs /a /b /c", "Specify a path to show references to and an optional results path prefix\r\n"},
        {"dbg timestamp", "Usage: dbg timestamp on/off\r\n"},
        {"dbg timestamp maybe", "Usage: dbg timestamp on/off\r\n"},
        {"dbg syslog enable kern.*",
         "Usage:\tdbg syslog enable/disable [facility.prioriy] [target]\r\n"
         "Example: dbg syslog enable kern.* /var/log/kern.log\r\n"},
        {"dbg level", "Usage: dbg level <level1> <level2> ...\r\n       dbg level <mask>\r\n0x00000001\terror\r\n"},
        {"dbg level backup nonsense", "Usage: dbg level <level1> <level2> ...\r\n"},
        {"dbg level -1", "Usage: dbg level <level1> <level2> ...\r\n"},
        {"dbg level 0x100000000", "Usage: dbg level <level1> <level2> ...\r\n"},
    };
    for (const Case& k : cases) {
        std::string answer = c->answer(k.line);
        // Compares just the start, so a case can give the first lines of a longer usage text.
        EXPECT_EQ(answer.compare(0, strlen(k.answer), k.answer), 0)
            << "line: " << k.line << "\nanswer: " << answer;
    }
    EXPECT_EQ(stored("/config/note"), "<null>");
    EXPECT_EQ(gDLevel.load(), savedLevel);
}

TEST_F(DBCLITest, SetOutsideATransactionCommitsAtOnce) {
    auto c = client();
    EXPECT_EQ(c->answer("set /config/note box1"), "Setting /config/note (Success)\r\n");
    EXPECT_EQ(stored("/config/note"), "box1");
    EXPECT_EQ(c->answer("show /config/note"), " \"box1\"");
    EXPECT_EQ(c->answer("set /config/note NULL"), "Setting /config/note (Success)\r\n");
    EXPECT_EQ(stored("/config/note"), "<null>");

    // Pairs set fields of the object at the path.
    EXPECT_EQ(c->answer("set /config/services serverName portal.example user me"),
              "Setting /config/services (Success)\r\n");
    EXPECT_EQ(stored("/config/services/serverName"), "portal.example");
    EXPECT_EQ(stored("/config/services/user"), "me");
    // A pair changes the field it names and no other: clearing user leaves serverName as it was.
    EXPECT_EQ(c->answer("set /config/services user NULL"), "Setting /config/services (Success)\r\n");
    EXPECT_EQ(stored("/config/services/user"), "<null>");
    EXPECT_EQ(stored("/config/services/serverName"), "portal.example");
}

TEST_F(DBCLITest, TransactionIsSeenByItsClientOnlyUntilCommit) {
    auto a = client();
    auto b = client();
    EXPECT_EQ(a->answer("start-transaction"), "");
    EXPECT_EQ(a->answer("set /config/note one"), "Setting /config/note in current transaction\r\n");
    EXPECT_EQ(a->answer("add /config/shares name s1 path /s1"),
              "Adding /config/shares to current transaction\r\n");
    EXPECT_EQ(a->answer("show /config/note"), " \"one\"");
    EXPECT_EQ(b->answer("show /config/note"), "");
    EXPECT_EQ(stored("/config/note"), "<null>");

    EXPECT_EQ(a->answer("commit"), "Changes committed successfully\r\n");
    EXPECT_EQ(b->answer("show /config/note"), " \"one\"");
    EXPECT_EQ(stored("/config/shares/s1/path"), "/s1");

    // del joins its words into one path.
    EXPECT_EQ(b->answer("del config shares s1"), "Deleting /config/shares/s1 (Success)\r\n");
    EXPECT_EQ(adminSession()->get("/config/shares").length(), 0);

    // The note is "one" from the earlier commit, so the rollback has to bring back that value, not
    // null.
    a->answer("start-transaction");
    a->answer("set /config/note two");
    EXPECT_EQ(a->answer("rollback"), "Changes were rolled-back\r\n");
    EXPECT_EQ(stored("/config/note"), "one");
}

// One failing command ends the whole transaction: the earlier note is lost with it, and the commit
// that follows finds nothing to do.
TEST_F(DBCLITest, FailedChangeInsideATransactionRollsItAllBack) {
    auto c = client();
    c->answer("start-transaction");
    c->answer("set /config/note kept?");
    std::string answer = c->answer("set /config/nosuch x");
    const std::string tail = " - transaction rolled back, changes lost\r\n% Command failed\r\n";
    // Stops the test on a short answer; otherwise the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(answer.size(), tail.size()) << answer;
    EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail) << answer;
    EXPECT_EQ(c->answer("commit"), "Nothing to commit: no transaction is open\r\n");
    EXPECT_EQ(stored("/config/note"), "<null>");

    // Outside a transaction nothing earlier is lost, and the message says so.
    answer = c->answer("set /config/nosuch x");
    EXPECT_EQ(answer.find("rolled back"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");
}

// A change committed at once that the commit refuses is a failed command,
// as it is inside a transaction; commit without one commits nothing.
TEST_F(DBCLITest, AChangeItsCommitRefusesFailsTheCommand) {
    auto c = client();
    // Added before the veto is registered, so that s1 exists for the set and del cases.
    c->answer("add /config/shares name s1 path /s1");
    SharesVeto veto;
    db->registerListener("/config/shares", veto);
    const std::string refused = " (Error - The shares are fixed on this device)\r\n% Command failed\r\n";
    const std::string cases[][2] = {
        {"set /config/shares/s1/path /s2", "Setting /config/shares/s1/path"},
        {"add /config/shares name s3 path /s3", "Adding /config/shares"},
        {"del /config/shares/s1", "Deleting /config/shares/s1"},
    };
    for (const auto& k : cases) EXPECT_EQ(c->answer(k[0]), k[1] + refused);
    EXPECT_EQ(stored("/config/shares/s1/path"), "/s1");
    // Still one share: s3 was not added and s1 was not deleted.
    EXPECT_EQ(adminSession()->get("/config/shares").length(), 1);
    EXPECT_EQ(c->answer("commit"), "Nothing to commit: no transaction is open\r\n");

    // Inside a transaction the refusal comes at the commit: the set is still accepted, and the
    // commit reports the listener's text.
    c->answer("start-transaction");
    EXPECT_EQ(c->answer("set /config/shares/s1/path /s2"), "Setting /config/shares/s1/path in current transaction\r\n");
    EXPECT_EQ(c->answer("commit"), "Error: The shares are fixed on this device\r\n% Command failed\r\n");
    // veto is a local registered by reference, so it must be unregistered before the test returns.
    db->unregisterListener("/config/shares", veto);
    // "(Success)" instead of "in current transaction" shows that the refused commit also closed
    // the transaction.
    EXPECT_EQ(c->answer("set /config/note kept"), "Setting /config/note (Success)\r\n");
}

// argv[0] is the path and is skipped, so the pairs start at argv[1]: a with "x,y,,z", b with NULL
// and c with null.
TEST_F(DBCLITest, ListAndNullWordsBecomeListsAndNullValues) {
    std::string words[] = {"path", "a", "x,y,,z", "b", "NULL", "c", "null"};
    char* argv[7];
    for (int i = 0; i < 7; ++i) argv[i] = &words[i][0];
    DataSet target(DataSet::OBJECT, nullptr, nullptr, false);
    args_to_dataset(target, argv, 7);
    DataSet list = target.get("a");
    // The commas make the value a list and the empty item is dropped, so "x,y,,z" gives x, y and
    // z, with z at index 2.
    ASSERT_EQ(list.length(), 3);
    EXPECT_EQ(list.get(0).value(), "x");
    EXPECT_EQ(list.get(2).value(), "z");
    EXPECT_TRUE(target.isExist("b"));
    EXPECT_EQ(target.get("b"), DataSet::NullDataSet);
    // The upper-case NULL is the special word; null in lower case stays a plain string.
    EXPECT_EQ(target.get("c").value(), "null");

    std::string parts[] = {"config", "/shares", "x"};
    char* pv[3] = {&parts[0][0], &parts[1][0], &parts[2][0]};
    // A slash is put before config and before x, but no second one before /shares.
    EXPECT_EQ(concat_path(pv, 3), "/config/shares/x");
}

// Goes through the ways a method can end: finished, cancelled, cut off with its client, done at
// once, or never started. t1 is added outside a transaction, so the other client can use it too.
TEST_F(DBCLITest, ExecRunsOneMethodAtATimePerClient) {
    auto c = client();
    auto other = client();
    c->answer("add /config/tasks name t1");
    EXPECT_EQ(c->answer("exec /config/tasks/t1 start"), "");
    EXPECT_TRUE(slow.running());
    EXPECT_EQ(c->answer("exec /config/tasks/t1 start"), "A previous command is pending\r\n% Command failed\r\n");

    // The result arrives outside a typed line, straight in the client's out, which is emptied
    // first so that the result can be compared alone.
    c->out.clear();
    slow.finish("started");
    EXPECT_EQ(c->out, " \"started\"");
    EXPECT_EQ(other->out.find("started"), std::string::npos);

    // cancel aborts the running method, whose handler says so.
    c->answer("exec /config/tasks/t1 start");
    EXPECT_EQ(c->answer("cancel"), "Command aborted\r\n");
    EXPECT_FALSE(slow.running());

    // A client that goes away takes its method with it, silently.
    c->answer("exec /config/tasks/t1 start");
    // Destroying the client also deletes its context and session, so the running method has to be
    // aborted on the way; a response kept longer would refer to a client that is gone.
    c.reset();
    EXPECT_FALSE(slow.running());

    // A database method completes at once.
    std::string added = other->answer("dbexec /config/shares add name s2");
    EXPECT_NE(added.find("s2"), std::string::npos) << added;
    EXPECT_EQ(other->answer("show /config/shares/s2/name"), " \"s2\"");
    other->answer("rollback");

    // Starting a method that does not exist reports and leaves nothing behind.
    std::string answer = other->answer("exec /config/tasks/t1 nosuch");
    EXPECT_NE(answer, "");
    // Accepted, not answered with "A previous command is pending", so the failed start left no
    // pending mark.
    EXPECT_EQ(other->answer("exec /config/tasks/t1 start"), "");
    slow.finish("ok");
}

// The words of a line are combined into one mask that replaces the old level: error is 0x1 and
// BACKUP 0x800, so together with 0x20 the answer is 0x821.
TEST_F(DBCLITest, DebugLevelsTakeNumbersAndNames) {
    auto c = client();
    EXPECT_EQ(c->answer("dbg level 0x800"), "Setting debug level to 0x00000800\r\n");
    // The stored level can hold more than the answer shows: 0x800 and 0x821 are stored with 0x4
    // added, while 2 further down is stored as it is.
    EXPECT_EQ(gDLevel.load(), 0x804u);
    EXPECT_EQ(c->answer("dbg level error BACKUP 0x20"), "Setting debug level to 0x00000821\r\n");
    EXPECT_EQ(gDLevel.load(), 0x825u);
    EXPECT_EQ(c->answer("dbg level 2"), "Setting debug level to 0x00000002\r\n");
    EXPECT_EQ(gDLevel.load(), 2u);
    std::string usage = c->answer("dbg level bogus");
    EXPECT_NE(usage.find("\r\n\r\n0x00000002\tCurrent dbg level\r\n"), std::string::npos) << usage;
    EXPECT_EQ(gDLevel.load(), 2u);

    EXPECT_EQ(c->answer("dbg timestamp on"), "Debug logs timestamp enabled\r\n");
    EXPECT_EQ(c->answer("dbg timestamp off"), "Debug logs timestamp disabled\r\n");
}

// The target holds two shell substitutions, either of which would create the marker file if a
// shell expanded it.
TEST_F(DBCLITest, SyslogWordsAreWrittenAsDataNeverRun) {
    TempDir dir("clisyslog");
    std::string conf = dir.file("syslog.conf");
    std::string marker = dir.file("ran");
    setSyslogConfPath(conf);

    auto c = client();
    std::string target = "$(touch " + marker + ");`touch " + marker + "`";
    // The single quotes keep the target, which contains spaces, as one word. The extra word at the
    // end is accepted but not written.
    EXPECT_EQ(c->answer("dbg syslog enable kern.* '" + target + "' ignored"), "Enabled syslog\r\n");
    EXPECT_EQ(readFile(conf), "kern.*\t" + target + "\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a word ran as a command";

    EXPECT_EQ(c->answer("dbg syslog disable"), "Disabled syslog\r\n");
    // Disabling removes the file, and disabling again with no file there still counts as done.
    EXPECT_NE(access(conf.c_str(), F_OK), 0);
    EXPECT_EQ(c->answer("dbg syslog disable"), "Disabled syslog\r\n");

    // A file that can't be written is not reported as done.
    setSyslogConfPath(dir.file("missing/syslog.conf"));
    EXPECT_EQ(c->answer("dbg syslog enable kern.* /dev/console").find("Failed to write"), 0u);
    // The path outlives the test, so it is moved off the temporary directory before the end.
    setSyslogConfPath("/flash/syslog.conf");
}

}  // namespace
