// The device commands on a command line of their own, without a module
// container: the command set, the answers without modules, the usage texts
// of the cloud bodies, and the event-log listing over the daemon's schema.

#include "nas/cli/NASCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudFile.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "libmodules/LogCatalogue.h"
#include "libmodules/tests/LoggerFixture.h"
#include "nas/cli/CLIHandler.h"
#include "nas/cli/CloudCommands.h"
#include "nas/cli/NASCLI.h"
#include "nas/cli/tests/CLITestSession.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

// Words as a command callback receives them.
class Words {
public:
    // Callbacks take writable char pointers, so the literals are copied into owned strings. The
    // pointers are taken only once mText is complete, because a growing vector could move the
    // strings. The closing null mirrors the argv of main.
    Words(std::initializer_list<const char*> words) : mText(words.begin(), words.end()) {
        for (std::string& w : mText) mPointers.push_back(&w[0]);
        mPointers.push_back(nullptr);
    }
    // A copy's pointers would still lead into the strings of the source object. The case tables
    // below can hold Words all the same, since their braces build each element in place.
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    char** argv() { return mPointers.data(); }
    // Counts the words alone, without the closing null.
    int argc() const { return static_cast<int>(mText.size()); }

private:
    std::vector<std::string> mText;
    std::vector<char*> mPointers;
};

// The command tree, depth first in registration order: "path|help" for a
// command with a callback, "path/|help" for a group without one.
void walk(const cli_command* c, const std::string& prefix, std::vector<std::string>& out) {
    // Siblings are taken by the loop and children by recursion. The group "snap" is written as
    // "snap/|...", but its children get the prefix "snap ", without the slash, and so appear as
    // "snap level|...".
    for (; c; c = c->next.get()) {
        std::string path = prefix + c->command;
        out.push_back(path + (c->callback ? "" : "/") + "|" + c->help);
        walk(c->children.get(), path + " ", out);
    }
}

// Runs the registered commands on an in-memory session. No container is given to the engine, which
// is why the module commands answer that their module is not initialized.
class DeviceCommandsTest : public ::testing::Test {
protected:
    DeviceCommandsTest() : handler(8000), session(handler.getCLIDef()) { init_commands(&handler); }

    // Must stay declared before session: members are built in this order, and session is copied
    // from the handler's definition. Destruction runs in reverse, so the session is closed while
    // the handler still exists.
    CLIHandler handler;
    clitest::CLITestSession session;
};

TEST_F(DeviceCommandsTest, TheCommandSetIsRegisteredInOrderWithItsHelpTexts) {
    std::vector<std::string> tree;
    walk(handler.getCLIDef()->global->commands.get(), "", tree);
    // From "test" on; before it stand the engine's own commands and "dbg".
    std::vector<std::string> ours(std::find(tree.begin(), tree.end(), "test|"), tree.end());
    // Compared as a sequence, so a new command has to be entered at the place where it is
    // registered, not just anywhere in the list.
    std::vector<std::string> expected = {
        "test|",
        "set|Sets a DB var",
        "add|Adds a DB object to an array",
        "show|Show a DB var",
        "del|deletes a DB var from an array",
        "exec|Executes a DB method",
        "dbexec|Executes a DB method",
        "cancel|Cancels an ongoing method",
        "start-transaction|Starts a DB transaction",
        "commit|Commits a DB transaction",
        "rollback|Rollbacks a DB transaction",
        "cloud/|Backup Debug commands",
        "cloud backup|backup to cloud",
        "cloud restore|restore from cloud",
        "cloud list|list backup on cloud",
        "cloud file|download a cloud file and store it in a local folder",
        "cloud listsnapshots|list snapshots on cloud",
        "cloud clearcache|clear cache",
        "cloud debug|debug backup mode",
        "snap/|Snapshot Debug commands",
        "snap level|snapshot debug level",
        "services|Services Debug commands",
        "portal|Portal commands",
        "logs|show logs",
    };
    EXPECT_EQ(ours, expected);
    // The range runs up to "test|", so it also proves that nothing is registered between the dbg
    // commands and the device commands.
    std::vector<std::string> dbg(std::find(tree.begin(), tree.end(), "dbg/|Debug commands"),
                                 std::find(tree.begin(), tree.end(), "test|"));
    EXPECT_EQ(dbg, std::vector<std::string>({"dbg/|Debug commands", "dbg refs|show refs of a path",
                                             "dbg level|set dbg level",
                                             "dbg timestamp|enable/disable dbg timestamp",
                                             "dbg syslog|enable/disable syslog"}));
}

TEST_F(DeviceCommandsTest, TestEchoesItsWords) {
    // The command text reaches the callback with a trailing space, and the command's own word is
    // not among the arguments.
    EXPECT_EQ(session.answer("test a b"),
              "called cmd_test with \"test \"\r\n2 arguments:\r\n\ta\r\n\tb\r\n");
    EXPECT_EQ(session.answer("test"), "called cmd_test with \"test \"\r\n0 arguments:\r\n");
}

TEST_F(DeviceCommandsTest, WithoutModulesOrWordsEachCommandSaysSo) {
    struct Case {
        const char* line;
        const char* answer;
    };
    // A failed command's answer ends with the engine's mark.
#define FAILED "% Command failed\r\n"
    // The module is looked up before the words are checked, so a bare "portal" reports the missing
    // module and not its usage. "snap level" needs no module and returns CLI_OK, hence no failure
    // mark.
    const Case cases[] = {
        {"services", "Management module is not initialized\r\n" FAILED},
        {"services attach a b c", "Management module is not initialized\r\n" FAILED},
        {"portal get /x", "Management module is not initialized\r\n" FAILED},
        {"portal", "Management module is not initialized\r\n" FAILED},
        {"cloud backup start", "Sync module is not initialized\r\n" FAILED},
        {"cloud restore start snapshot 5", "Sync module is not initialized\r\n" FAILED},
        {"cloud list /", "Sync module is not initialized\r\n" FAILED},
        {"cloud file 1 share a.txt /tmp", "Sync module is not initialized\r\n" FAILED},
        {"cloud listsnapshots", "Sync module is not initialized\r\n" FAILED},
        {"cloud clearcache", "Sync module is not initialized\r\n" FAILED},
        {"cloud debug on", "Sync module is not initialized\r\n" FAILED},
        {"snap level", "Usage: snap debug <level>\r\n"},
    };
#undef FAILED
    for (const Case& c : cases) EXPECT_EQ(session.answer(c.line), c.answer) << c.line;

    // The results the callbacks give.
    struct Direct {
        cli_callback callback;
        Words words;
        int rc;
    };
    // Not const, because argv() hands out writable pointers and is a non-const member.
    Direct direct[] = {
        {cmd_services, {"connect"}, CLI_ERROR},    {cmd_portal, {"get", "/x"}, CLI_ERROR},
        {cmd_backup, {"backup", "start"}, CLI_ERROR}, {cmd_clear_cache, {"clearcache"}, CLI_ERROR},
        {cmd_snap_dbg_level, {"level"}, CLI_OK},   {cmd_test, {"x"}, CLI_OK},
    };
    // The callbacks are called directly, past the interpreter, so the value compared is the one
    // they return themselves.
    for (Direct& d : direct)
        EXPECT_EQ(d.callback(&session.cli, "x ", d.words.argv(), d.words.argc()), d.rc)
            << d.words.argv()[0];
}

TEST_F(DeviceCommandsTest, CloudBodiesAnswerWrongWordsWithTheirUsage) {
    struct Case {
        CloudBody body;
        Words words;
        const char* usage;
    };
    const char kRestore[] = "Usage: cloud restore <start/cancel> snapshot <snapshot>\r\n";
    // In the row with "start snapshot 5 snapshot" the first pair is complete, yet the odd word at
    // the end makes the whole command fail. In "restore snapshot 5" the second word is neither
    // start nor cancel.
    Case cases[] = {
        {cloud_backup,
         {"backup"},
         "Usage: cloud backup <init/start/cancel/pause/resume> <shared secret(only in init)>\r\n"},
        // A word that names nothing did nothing and answered OK.
        {cloud_backup,
         {"backup", "strat"},
         "Usage: cloud backup <init/start/cancel/pause/resume> <shared secret(only in init)>\r\n"},
        {cloud_restore, {"restore"}, kRestore},
        // Nor does a restore's, which also answered OK.
        {cloud_restore, {"restore", "strat"}, kRestore},
        {cloud_restore, {"restore", "snapshot", "5"}, kRestore},
        // A last keyword without its value: refused rather than read past.
        {cloud_restore, {"restore", "start", "snapshot"}, kRestore},
        {cloud_restore, {"restore", "start", "snapshot", "5", "snapshot"}, kRestore},
        {cloud_list, {"list"}, "Usage: cloud list <path> [<snapshotID>]\r\n"},
        {cloud_file,
         {"file", "1", "share", "a.txt"},
         "Usage: cloud file <snapshotID> <path> <filename> <local_folder>\r\n"},
        {cloud_listsnapshots, {"listsnapshots", "now"}, "Usage: cloud listsnapshots\r\n"},
        {cloud_debug, {"debug"}, "Usage: cloud debug <on/off>\r\n"},
        {cloud_debug, {"debug", "maybe"}, "Usage: cloud debug <on/off>\r\n"},
    };
    for (Case& c : cases) {
        // Output is appended to this string, so the text of the previous case has to go first.
        session.out.clear();
        // The second argument is null, so a body has to refuse the words before it makes use of
        // that argument. The interpreter is bypassed, so no failure mark follows the usage.
        EXPECT_EQ(c.body(&session.cli, nullptr, c.words.argv(), c.words.argc()), CLI_ERROR);
        EXPECT_EQ(session.out, c.usage) << c.words.argv()[0] << " " << c.words.argc();
    }
}

TEST(RestoreSnapshotArgTest, PairsChooseTheSnapshotAndALastNameWithoutValueIsRefused) {
    struct Case {
        Words words;
        bool ok;
        const char* snapshot;
    };
    // The last "snapshot" pair wins: 5 is read first, then replaced by 7. In the fourth row the
    // pairs are other=snapshot and snapshot=9, which gives 9. Without a "snapshot" pair the preset
    // value stays.
    Case cases[] = {
        {{}, true, "current"},
        {{"snapshot", "5", "snapshot", "7"}, true, "7"},
        {{"other", "x"}, true, "current"},
        // Pairs are read two by two: here "snapshot" is a value first.
        {{"other", "snapshot", "snapshot", "9"}, true, "9"},
        {{"snapshot"}, false, "current"},
        {{"snapshot", "5", "snapshot"}, false, "current"},
    };
    for (Case& c : cases) {
        std::string snapshot = "current";
        EXPECT_EQ(restore_snapshot_arg(c.words.argv(), c.words.argc(), snapshot), c.ok)
            << c.words.argc();
        // After a refusal the content of the string is not checked, so the third column means
        // nothing in the rows with false.
        if (c.ok) {
            EXPECT_EQ(snapshot, c.snapshot);
        }
    }
}

// Serves a fixed list of files in order and reports its own destruction through a flag, which lets
// a test see that the listing deletes the iterator it is given.
class ListedFiles : public CloudFilesIterator {
public:
    // The flag belongs to the caller and must outlive this object, because the destructor writes
    // to it.
    explicit ListedFiles(std::vector<CloudFile> files, bool* deleted)
        : mFiles(std::move(files)), mDeleted(deleted) {}
    ~ListedFiles() override { *mDeleted = true; }

protected:
    bool nextImpl() override {
        // mAt is the index of the next file to give. At the end mCurrent is left as it was, and
        // further calls keep returning false.
        if (mAt == mFiles.size()) return false;
        mCurrent = mFiles[mAt++];
        return true;
    }

private:
    std::vector<CloudFile> mFiles;
    size_t mAt = 0;
    bool* mDeleted;
};

CloudFile entry(const char* path, const char* name, FSUtils::fileType type, uint64_t size) {
    CloudFile f;
    f.path = path;
    f.name = name;
    f.info.type = type;
    f.info.size = size;
    // This is 2023-11-14 22:13:20 in UTC, the time the expected listings show.
    f.info.modifiedTime = 1700000000;
    return f;
}

// Sizes in full, past 2 and 4 GiB; each entry by its name alone, whatever
// path it comes with; a name with a control character on one line, as it
// is typed back; a byte 255 twice, as telnet carries it.
TEST_F(DeviceCommandsTest, CloudListingShowsSizeTimeAndName) {
    // The expected times are written for UTC, so the zone is pinned and the machine's own setting
    // has no effect.
    ScopedTimeZone utc("UTC");
    bool deleted = false;
    // Created with new and never deleted here, because print_cloud_listing takes ownership. The
    // sizes sit around the 32-bit limits: 0x100000005 is 4294967301 and would shrink to 5 if cut
    // to 32 bits, and 0xFFFFFFFF would show as -1 if read as a signed int.
    auto files = new ListedFiles({entry("share", "docs", FSUtils::FT_DIR, 0),
                                  entry("share/docs", "a.txt", FSUtils::FT_FILE, 5),
                                  entry("share", "big", FSUtils::FT_FILE, 0x100000005ULL),
                                  entry("share", "huge", FSUtils::FT_FILE, 0xFFFFFFFFULL),
                                  entry("share", "past 2 GiB", FSUtils::FT_FILE, 0x80000000ULL),
                                  entry("share", "4.5 GiB", FSUtils::FT_FILE, 4831838208ULL),
                                  entry("share/a\nb", "tab\there\\", FSUtils::FT_FILE, 1),
                                  entry("share", "bad-\xFF\xFE-utf8 \xC3\xA9", FSUtils::FT_FILE, 2)},
                                 &deleted);
    session.out.clear();
    print_cloud_listing(&session.cli, "/share\n", files);
    // Sizes are right-aligned in seven columns, left blank for a directory, and longer numbers
    // widen the line instead of being cut. A newline shows as \x0a and a backslash is doubled. The
    // valid two-byte UTF-8 letter passes unchanged, as does the byte 0xFE, while 0xFF is sent
    // twice.
    EXPECT_EQ(session.out,
              "Listing of /share\\x0a:\n\n"
              "        2023-11-14 22:13:20 <docs>\n"
              "      5 2023-11-14 22:13:20 <a.txt>\n"
              "4294967301 2023-11-14 22:13:20 <big>\n"
              "4294967295 2023-11-14 22:13:20 <huge>\n"
              "2147483648 2023-11-14 22:13:20 <past 2 GiB>\n"
              "4831838208 2023-11-14 22:13:20 <4.5 GiB>\n"
              "      1 2023-11-14 22:13:20 <tab\\x09here\\\\>\n"
              "      2 2023-11-14 22:13:20 <bad-\xFF\xFF\xFE-utf8 \xC3\xA9>\n");
    EXPECT_TRUE(deleted);
}

TEST(StoreCloudFileTest, CopiesInBlocksAndKeepsTheNameInsideTheFolder) {
    TempDir dir("cloudfile");
    std::string content;
    for (int i = 0; i < 2500; ++i) content += static_cast<char>('a' + i % 26);
    std::vector<long long> offsets;
    // Stands in for the cloud: it returns the bytes copied, fewer than asked near the end, and 0
    // once the offset reaches the end. The offsets asked for are recorded for the check below.
    CloudReadFn read = [&](char* buffer, long long offset, int n) {
        offsets.push_back(offset);
        if (offset >= static_cast<long long>(content.size())) return 0;
        int got = std::min<int>(n, static_cast<int>(content.size() - offset));
        memcpy(buffer, content.data() + offset, static_cast<size_t>(got));
        return got;
    };
    // A file of that name exists beforehand, so the copy has to replace its content and not add to
    // it.
    dir.write("a.txt", "older and longer than nothing");
    store_cloud_file(read, "a.txt", dir.path());
    EXPECT_EQ(readFile(dir.file("a.txt")), content);
    // Blocks are 1000 bytes. The third read returns only 500, which does not count as the end; one
    // more read at 2500 returns 0 and finishes the copy.
    EXPECT_EQ(offsets, std::vector<long long>({0, 1000, 2000, 2500}));

    // These names either lead out of the folder or into a subfolder, or name no file at all. Each
    // has to be refused with an exception.
    for (const char* name : {"../a.txt", "sub/a.txt", "..", ".", ""})
        EXPECT_THROW(store_cloud_file(read, name, dir.path()), Exception) << name;
}

TEST(StoreCloudFileTest, AFailedReadLeavesTheFolderAsItWas) {
    TempDir dir("cloudfile");
    dir.write("a.txt", "the user's own");
    // The read fails at once, after one block, or after three blocks, so both an untouched and a
    // partly written copy are covered.
    for (int failAt : {0, 1, 3}) {
        int calls = 0;
        CloudReadFn read = [&](char* buffer, long long, int n) {
            // The count is compared before it is raised, so failAt 1 lets one block through. Other
            // reads fill the whole buffer and never signal an end, which leaves the exception as
            // the only way out.
            if (calls++ == failAt) throw IOException("Connection failure");
            memset(buffer, 'x', static_cast<size_t>(n));
            return n;
        };
        EXPECT_THROW(store_cloud_file(read, "a.txt", dir.path()), IOException) << failAt;
        EXPECT_EQ(readFile(dir.file("a.txt")), "the user's own") << failAt;
        // The -A option lists names starting with a dot too, so a hidden temporary file left
        // behind would show up here.
        EXPECT_EQ(cloudtest::runCommand("ls -A '" + dir.path() + "'"), "a.txt") << failAt;
    }
}

TEST(StoreCloudFileTest, ALinkOfThatNameIsReplacedNeverFollowed) {
    TempDir dir("cloudfile");
    dir.write("elsewhere", "kept");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("a.txt").c_str()), 0);
    // Gives three bytes at offset 0 and then reports the end.
    CloudReadFn read = [](char* buffer, long long offset, int) {
        if (offset > 0) return 0;
        memcpy(buffer, "new", 3);
        return 3;
    };
    store_cloud_file(read, "a.txt", dir.path());
    struct stat st;
    // lstat looks at the entry itself. stat would follow a link and report a regular file even if
    // the link were still in place.
    ASSERT_EQ(lstat(dir.file("a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir.file("a.txt")), "new");
    // Had the link been followed, the new content would have landed in this file.
    EXPECT_EQ(readFile(dir.file("elsewhere")), "kept");
}

// The listing over the daemon's schema and an event log of the fixture's.
class LogsListingTest : public logtest::LoggerFixture {
protected:
    LogsListingTest() : handler(8000), session(handler.getCLIDef()) {}

    // Runs print_logs on the fixture's logger and schema, not on the shared instances that
    // cmd_logs uses, and returns the output split into lines.
    std::vector<std::string> listing(std::initializer_list<const char*> words, int* rc = nullptr) {
        Words w(words);
        session.out.clear();
        int result = print_logs(&session.cli, logger.get(), db->getSchema(), w.argv(), w.argc());
        if (rc) *rc = result;
        std::vector<std::string> lines;
        size_t at = 0, end;
        // Only text closed by \r\n becomes a line; a remainder without it is dropped. Adding 2
        // steps over both characters.
        while ((end = session.out.find("\r\n", at)) != std::string::npos) {
            lines.push_back(session.out.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }

    // Only the snapshot differs between calls, so tests can tell the events apart by it alone.
    void backupEnded(const char* snapshot) {
        LogBackupEnded(0, tDateTime(1700000000L), 1, 0, "done", 10, 2048, 3, 100, 3, 90, snapshot,
                       "");
    }

    // The wall clock is set to a fixed time, so the events logged below show 2023-11-14 22:13:20.
    void SetUp() override { clock.setWall(1700000000); }

    ScopedTimeZone utc{"UTC"};
    CLIHandler handler;
    clitest::CLITestSession session;
};

TEST_F(LogsListingTest, ShortFormShowsTheTwentyNewestWithoutFields) {
    // With the debug line this makes 26 events, more than the 20 the short form shows.
    for (int i = 0; i < 25; ++i) LogAuditLog("Setting " + std::to_string(i), 2, "n", "admin");
    LogInfoLog("a debug line", "");
    std::vector<std::string> lines = listing({});
    ASSERT_EQ(lines.size(), 20u);
    // Newest first, so the event logged last leads. The severity is padded to seven characters,
    // and the space at the end is the separator before the empty field text.
    EXPECT_EQ(lines[0], "2023-11-14 22:13:20 Info    - a debug line ");
    EXPECT_EQ(lines[1], "2023-11-14 22:13:20 Notice  - A setting was changed ");
}

TEST_F(LogsListingTest, DetailedFormShowsEveryEventWithItsOwnFields) {
    for (int i = 0; i < 25; ++i) LogAuditLog("Setting " + std::to_string(i), 2, "n", "admin");
    LogInfoLog("a debug line", "");
    std::vector<std::string> lines = listing({"all"});
    // An assertion, not an expectation, because lines[25] is read below and would be out of range
    // in a shorter listing.
    ASSERT_EQ(lines.size(), 26u);
    // Debug lines carry no fields; other events list their own, set ones
    // (not id, time, username or source of the base class).
    EXPECT_EQ(lines[0], "2023-11-14 22:13:20 Info    - a debug line ");
    // "Setting 24" is the last of the 25 audit events and "Setting 0" the first. The user "admin"
    // is missing because username is a field of the base class.
    EXPECT_EQ(lines[1],
              "2023-11-14 22:13:20 Notice  - A setting was changed [ Setting:Setting 24 "
              "Action:Changed Name:n ]");
    EXPECT_EQ(lines[25],
              "2023-11-14 22:13:20 Notice  - A setting was changed [ Setting:Setting 0 "
              "Action:Changed Name:n ]");
}

TEST_F(LogsListingTest, SnapFormShowsTheEventsOfOneSnapshotOnly) {
    backupEnded("17");
    // Contains "17" and so can pass the log's substring filter; only the exact comparison in
    // print_logs keeps it out.
    backupEnded("170");
    backupEnded("18");
    LogFileTransferFailed("17", "a.txt", "share", tDateTime(1700000000L), tDateTime(1700000001L),
                          2, "gone", 3, 1, 100, 10, "");
    // Debug-level and non-backup events stay out.
    LogFileTransferred("17", "b.txt", "share", tDateTime(1700000000L), tDateTime(1700000001L), 0,
                       "ok", 3, 3, 100, 100, "");
    // Mentions the snapshot in its text only and is no backup event, so the topic of the query
    // excludes it.
    LogAuditLog("snapshot:17", 2, "n", "admin");
    std::vector<std::string> lines = listing({"snap", "17"});
    // What remains is the failed transfer, logged last and so listed first, and the end of the
    // backup of snapshot 17.
    ASSERT_EQ(lines.size(), 2u) << session.out;
    EXPECT_NE(lines[0].find("Warning - A file could not be transferred [ snapshot:17 filename:a.txt"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Info    - A backup or restore ended [ syncMode:"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(" snapshot:17 ]"), std::string::npos) << lines[1];
    // Any word beginning with "snap" asks for a snapshot.
    EXPECT_EQ(listing({"snapshots", "18"}).size(), 1u);
    EXPECT_TRUE(listing({"snap", "19"}).empty());
    // A value the log's filter can't take is still matched exactly.
    EXPECT_TRUE(listing({"snap", "1%"}).empty());
}

TEST_F(LogsListingTest, AnEventOfAClassTheSchemaLacksEndsTheListingWithItsDetails) {
    LogAuditLog("s", 2, "n", "admin");
    LogInfoLog("first", "");
    // A schema with neither of the logged event classes. It is set up before the DB below, which
    // is built without being told where its schema lies.
    TempSchemaDir bareDir(schemaWith(R"(<class id="Config"/><class id="Status"/>)"));
    DB bare;
    Words none{};
    session.out.clear();
    // The events come from the fixture's log but the classes from the bare schema, so the first
    // lookup already fails.
    EXPECT_EQ(print_logs(&session.cli, logger.get(), bare.getSchema(), none.argv(), 0), CLI_ERROR);
    EXPECT_NE(session.out.find("InfoLog"), std::string::npos) << session.out;
    // InfoLog is the newest event and is looked up first. The older audit event is never reached,
    // so its message must not appear.
    EXPECT_EQ(session.out.find("A setting was changed"), std::string::npos) << session.out;
}

}  // namespace
