// The running daemon's backup settings through the local API: the checks of
// a change of /config/backup, "All File Types" kept enabled, the sets'
// entries of shares and folders that are gone, the migration of settings
// stored by older firmware, and the backup quota counted on the storage.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Clock.h"
#include "db/DataSet.h"
#include "libaapi/tests/WireBytes.h"
#include "nas/tests/ApiClient.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonProcess.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/TempDir.h"

using namespace daemontest;
using apitest::ApiClient;
using cloudtest::runCommand;
using backupdaemon::exitOf;
using backupdaemon::get;
using backupdaemon::item;
using backupdaemon::kWait;
using wirebytes::Response;

namespace {

// Both helpers build an empty container for the builders below to fill. An object carries its
// class name, as in the class attribute of the XML the API takes.
DataSet object(const char* cls) { return DataSet(DataSet::OBJECT, cls, nullptr, false); }
// The key "name" marks elements that are told apart by their name item, as sets and folder entries
// are. The list of plain folder paths in the migration test passes null there, since its elements
// are bare strings.
DataSet keyedList() { return DataSet(DataSet::LIST, "name", nullptr, false); }

// Hours and minutes are stored just as given, with no check here, so a test can also build the
// interval of 0 hours and 0 minutes that the daemon has to refuse.
DataSet intervalSchedule(int hours, int minutes) {
    DataSet schedule = object("TaskSchedule");
    schedule.set("mode", DataSet("Interval"));
    DataSet interval = object("IntervalSchedule");
    interval.set("minutes", DataSet(minutes));
    interval.set("hours", DataSet(hours));
    schedule.set("interval", interval);
    return schedule;
}

// A null end leaves the item out altogether. The cases below expect a start of 23:59:59 with no
// end to be refused as an empty range and 23:00:00 with no end to be accepted, so a missing end
// has to act like 23:59:59.
DataSet windowSchedule(const char* start, const char* end) {
    DataSet schedule = object("TaskSchedule");
    schedule.set("mode", DataSet("Window"));
    DataSet window = object("WindowSchedule");
    window.set("start", DataSet(start));
    if (end) window.set("end", DataSet(end));
    schedule.set("window", window);
    return schedule;
}

// A complete schedule for 03:00 each day, in a mode the settings check refuses. Being otherwise
// filled in, it draws the refusal for its mode and not for a missing part.
DataSet dailySchedule() {
    DataSet schedule = object("TaskSchedule");
    schedule.set("mode", DataSet("Daily"));
    DataSet daily = object("DailySchedule");
    daily.set("minute", DataSet(0));
    daily.set("hour", DataSet(3));
    schedule.set("daily", daily);
    return schedule;
}

// A folder entry; children null for none.
DataSet entry(const char* name, bool included, DataSet children = DataSet::NullDataSet) {
    DataSet e = object("DirEntry");
    e.set("name", DataSet(name));
    e.set("isIncluded", DataSet(included));
    // Without children the item is not set at all, and tree() then prints the bare name. An empty
    // list passed here would be set and would print as "[]", so the two can be told apart in a
    // comparison.
    if (children != DataSet::NullDataSet) e.set("children", children);
    return e;
}

// Entries keep the order they are written in, and the expected texts of tree() rely on that order.
DataSet children(std::initializer_list<DataSet> entries) {
    DataSet list = keyedList();
    for (const DataSet& e : entries) list.add(e);
    return list;
}

// The tree is put into the set as it is passed. A test that uses one tree for several sets passes
// a clone of it to each.
DataSet backupSet(const char* name, bool enabled, DataSet tree) {
    DataSet set = object("BackupSet");
    set.set("name", DataSet(name));
    set.set("directoryTree", tree);
    set.set("isEnabled", DataSet(enabled));
    return set;
}

DataSet settings(DataSet schedule, DataSet includeSets = DataSet::NullDataSet,
                 DataSet excludeSets = DataSet::NullDataSet) {
    // Makes settings that pass the checks unless an argument spoils them. The retry interval
    // starts at 1, so a test can later save 2, 3 and so on as a real change that leaves the sets
    // alone.
    DataSet conf = object("BackupSettings");
    // A null schedule is still set as an item here, which the daemon refuses as an unsupported
    // mode. To get the default schedule a caller has to remove the item afterwards.
    conf.set("schedule", schedule);
    conf.set("encryptionMode", DataSet("None"));
    conf.set("retryInterval", DataSet(1));
    // With neither kind of set given, no policy goes into the settings; with one kind, the other
    // is left out of the policy instead of being sent empty.
    if (includeSets != DataSet::NullDataSet || excludeSets != DataSet::NullDataSet) {
        DataSet policy = object("BackupPolicy");
        if (includeSets != DataSet::NullDataSet) policy.set("includeSets", includeSets);
        if (excludeSets != DataSet::NullDataSet) policy.set("excludeSets", excludeSets);
        conf.set("backupPolicy", policy);
    }
    return conf;
}

DataSet sets(std::initializer_list<DataSet> list) {
    DataSet l = keyedList();
    for (const DataSet& s : list) l.add(s);
    return l;
}

// A tree as text: name, '+' included or '-' not, then the children in
// brackets.
std::string tree(const DataSet& e) {
    // Works down the tree by recursion. A root not included, holding docs included and media not
    // included with photos included under it, gives "root-[docs+ media-[photos+]]". One string
    // comparison thus checks names, flags, nesting and order together.
    if (e == DataSet::NullDataSet) return "(null)";
    std::string text = e.get("name").value() + (e.get("isIncluded").boolValue(false) ? "+" : "-");
    DataSet kids = e.isExist("children") ? e.get("children") : DataSet::NullDataSet;
    if (kids == DataSet::NullDataSet) return text;
    text += "[";
    for (DataSet::Iterator it = kids.begin(); it != kids.end(); ++it)
        text += (it == kids.begin() ? "" : " ") + tree(*it);
    return text + "]";
}

// The set named name in the list at path of the settings.
DataSet setOf(const DataSet& conf, const char* path, const char* name) {
    // Walks the list and returns the first element with that name, or the null data set when there
    // is none, which setTree() turns into its own text.
    DataSet list = conf.get(path);
    for (DataSet::Iterator it = list.begin(); it != list.end(); ++it)
        if ((*it).get("name").value() == name) return *it;
    return DataSet::NullDataSet;
}

// Keeps three outcomes apart in a failure message: "(no set)" when the set itself is missing,
// "(null)" when it has no tree, and "root-" when the tree is there but has lost its folders.
std::string setTree(const DataSet& conf, const char* path, const char* name) {
    DataSet set = setOf(conf, path, name);
    return set == DataSet::NullDataSet ? "(no set)" : tree(set.get("directoryTree"));
}

// Linux lists one directory per thread under /proc/<pid>/task, so counting the names that don't
// start with a dot gives the number of threads. The result is -1 if the directory can't be opened,
// for instance because the process is gone.
int threadsOf(pid_t pid) {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return -1;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

void makeFile(const std::string& path, size_t size) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a daemon gets to count it. A size of 0 still creates the file.
    std::ofstream(path, std::ios::binary) << cloudtest::mixedData(size);
}

}  // namespace

// Runs a table of settings against one daemon. Accepted cases replace the stored settings and
// refused ones must leave them as they were, so the outcome of each case is the starting point of
// the next and the order matters.
TEST(ZylordBackupSettingsTest, EachCheckRefusesWithItsTextBesideAcceptedNeighbours) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());

    const char* kMode = "Invalid backup scheduling mode : only interval or window supported";
    const char* kInterval = "Invalid backup scheduling settings : interval must be positive";
    const char* kRange = "Invalid time range: the start time and end time cannot be the same";
    const char* kName = "Invalid backup set settings : Invalid character '/' was found in name";
    DataSet root = entry("root", true);
    // One change to send and the exact message it has to be refused with. Values that pass stand
    // close to values that fail, such as 01:00:00 to 01:00:01 beside 01:00:00 to 01:00:00.
    struct Case {
        const char* name;
        DataSet conf;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"interval of a day", settings(intervalSchedule(24, 0)), nullptr},
        {"interval of 0 hours and 0 minutes", settings(intervalSchedule(0, 0)), kInterval},
        {"interval of 30 minutes", settings(intervalSchedule(0, 30)), nullptr},
        {"interval of one hour", settings(intervalSchedule(1, 0)), nullptr},
        {"daily", settings(dailySchedule()), kMode},
        {"null schedule", settings(DataSet::NullDataSet), kMode},
        {"window from 01:00 to 01:00", settings(windowSchedule("01:00:00", "01:00:00")), kRange},
        {"window from 01:00 to 01:00:01", settings(windowSchedule("01:00:00", "01:00:01")), nullptr},
        {"window from 23:59:59, no end", settings(windowSchedule("23:59:59", nullptr)), kRange},
        {"window from 23:00, no end", settings(windowSchedule("23:00:00", nullptr)), nullptr},
        {"include set named a/b",
         settings(intervalSchedule(24, 0), sets({backupSet("a/b", true, root.clone())})), kName},
        {"disabled include set named a/b",
         settings(intervalSchedule(24, 0), sets({backupSet("a/b", false, root.clone())})), kName},
        {"exclude set named a/b",
         settings(intervalSchedule(24, 0), DataSet::NullDataSet,
                  sets({backupSet("a/b", true, root.clone())})),
         kName},
        {"sets named a and b, a\\b",
         settings(intervalSchedule(24, 0), sets({backupSet("a and b", true, root.clone())}),
                  sets({backupSet("a\\b", true, root.clone())})),
         nullptr},
    };
    // Left out, the schedule is the default interval of a day.
    DataSet defaulted = settings(DataSet::NullDataSet);
    // Removing the item is different from sending it as null: the absent schedule is accepted and
    // filled in, while the "null schedule" case in the table is refused.
    defaulted.remove("schedule");
    ASSERT_EQ(c.call(1, "/config/backup", DataSet::toXML(defaulted)).code, 200);
    EXPECT_EQ(item(get(c, "/config/backup"), "schedule/mode"), "Interval");
    EXPECT_EQ(item(get(c, "/config/backup"), "schedule/interval/hours"), "24");
    // The settings as the daemon reports them, with its defaults filled in, not as they were sent.
    // Refused cases are compared with this text, so it has to be read back after each accepted
    // change.
    std::string last = DataSet::toXML(get(c, "/config/backup"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string xml = DataSet::toXML(k.conf);
        Response r = c.call(1, "/config/backup", xml);
        if (k.refusal) {
            EXPECT_NE(r.code, 200);
            EXPECT_EQ(item(DataSet::fromXML(r.body), "msg"), k.refusal) << r.body;
            // Nothing of a refused change is stored.
            EXPECT_EQ(DataSet::toXML(get(c, "/config/backup")), last);
        } else {
            EXPECT_EQ(r.code, 200) << r.body;
            // Moves the baseline forward. Without this the next refused case would be compared
            // with settings that an accepted one had already replaced.
            last = DataSet::toXML(get(c, "/config/backup"));
        }
    }
    // Gives the daemon's wait status, not a plain exit code. WIFEXITED has to hold first, since a
    // daemon killed by a signal has no exit code to look at.
    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

// One daemon is taken through a chain of saves while folders vanish from the storage in between.
// Each step starts from the settings the step before left, so steps can't be moved or dropped
// without working out the expected trees anew.
TEST(ZylordBackupSettingsTest, AllFileTypesStaysEnabledAndEntriesOfGoneFoldersLeaveTheSets) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    const std::string storage = dirs.root() + "/storage";
    for (const char* d : {"docs", "docs/old", "docs/keep", "media", "media/photos"})
        ASSERT_EQ(mkdir((storage + "/" + d).c_str(), 0755), 0);
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());

    // Both include sets are sent disabled, so the reply shows that just the one named "All File
    // Types" is turned on again. Its tree reaches down to media/photos, while "Documents" takes
    // media as a whole.
    DataSet includes = sets({
        backupSet("All File Types", false,
                  entry("root", false,
                        children({entry("docs", true), entry("media", false, children({entry("photos", true)}))}))),
        backupSet("Documents", false, entry("root", false, children({entry("docs", true), entry("media", true)}))),
    });
    DataSet excludes = sets({
        backupSet("Old", true,
                  entry("root", false,
                        children({entry("docs", false,
                                        children({entry("old", true), entry("keep", true)}))}))),
    });
    Response r = c.call(1, "/config/backup", DataSet::toXML(settings(intervalSchedule(24, 0), includes, excludes)));
    ASSERT_EQ(r.code, 200) << r.body;
    DataSet conf = get(c, "/config/backup");
    // The one set that can't be disabled comes back enabled; another stays off.
    EXPECT_EQ(item(setOf(conf, "backupPolicy/includeSets", "All File Types"), "isEnabled"), "true");
    EXPECT_EQ(item(setOf(conf, "backupPolicy/includeSets", "Documents"), "isEnabled"), "false");

    // Disabled again through its own item: enabled again.
    r = c.call(1, "/config/backup/backupPolicy/includeSets/All File Types/isEnabled",
               DataSet::toXML(DataSet(false)));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(item(setOf(get(c, "/config/backup"), "backupPolicy/includeSets", "All File Types"), "isEnabled"),
              "true");

    // A folder gone from a share leaves the sets at the next save.
    ASSERT_EQ(rmdir((storage + "/docs/old").c_str()), 0);
    // The saved value has nothing to do with the sets; it is the save itself that makes the daemon
    // look at their entries again. Each such save below uses a new number, so it is a change of
    // the settings.
    ASSERT_EQ(c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(2))).code, 200);
    conf = get(c, "/config/backup");
    // Only old has left the tree. Its parent docs stays although it isn't included itself, because
    // it still leads to keep.
    EXPECT_EQ(setTree(conf, "backupPolicy/excludeSets", "Old"), "root-[docs-[keep+]]");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "All File Types"), "root-[docs+ media-[photos+]]");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "Documents"), "root-[docs+ media+]");

    // A whole share gone, as an unplugged disk is: saves that leave the
    // selection as it is keep it, to be taken again once it is back.
    ASSERT_EQ(runCommand("rm -r '" + storage + "/media' && echo ok"), "ok");
    // Two saves in a row: the second starts from settings already saved once with the share
    // missing, so the entries must outlast more than the first save.
    ASSERT_EQ(c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(3))).code, 200);
    ASSERT_EQ(c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(4))).code, 200);
    conf = get(c, "/config/backup");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "All File Types"), "root-[docs+ media-[photos+]]");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "Documents"), "root-[docs+ media+]");
    // So does a save that changes the selection; a share it names that was
    // never selected and is not here is dropped.
    r = c.call(1, "/config/backup/backupPolicy/includeSets/Documents/isEnabled", DataSet::toXML(DataSet(true)));
    ASSERT_EQ(r.code, 200) << r.body;
    conf = get(c, "/config/backup");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "All File Types"), "root-[docs+ media-[photos+]]");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "Documents"), "root-[docs+ media+]");
    EXPECT_EQ(setTree(conf, "backupPolicy/excludeSets", "Old"), "root-[docs-[keep+]]");
    // Two shares named here are not on the storage, and they must fare differently: media was in
    // the stored selection and stays, never was not and goes. The log line awaited below confirms
    // which one was dropped.
    DataSet reselected = sets({
        backupSet("All File Types", true,
                  entry("root", false,
                        children({entry("docs", true), entry("media", false, children({entry("photos", true)})),
                                  entry("never", true)}))),
        backupSet("Documents", true, entry("root", false, children({entry("docs", true), entry("media", true)}))),
    });
    r = c.call(1, "/config/backup/backupPolicy/includeSets", DataSet::toXML(reselected));
    ASSERT_EQ(r.code, 200) << r.body;
    conf = get(c, "/config/backup");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "All File Types"), "root-[docs+ media-[photos+]]");
    EXPECT_EQ(setTree(conf, "backupPolicy/includeSets", "Documents"), "root-[docs+ media+]");
    EXPECT_TRUE(daemon.expect("Remove entry with share never", kWait));

    // Removing the last folder of a set prunes the tree to its root.
    ASSERT_EQ(rmdir((storage + "/docs/keep").c_str()), 0);
    ASSERT_EQ(c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(5))).code, 200);
    // With keep gone, docs has no children left and isn't included itself, so it selects nothing
    // and goes as well. "root-" has no brackets, which means the emptied children list is gone
    // too.
    EXPECT_EQ(setTree(get(c, "/config/backup"), "backupPolicy/excludeSets", "Old"), "root-");

    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

// A selection set through the API that names a share made since the
// last change of the settings keeps it.
TEST(ZylordBackupSettingsTest, SelectionNamingAShareMadeSinceTheLastChangeKeepsIt) {
    // The share docs is there before the daemon starts, while fresh is made after the first save.
    // The second save therefore names a share that was on the storage at neither the start nor the
    // last change.
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    const std::string storage = dirs.root() + "/storage";
    ASSERT_EQ(mkdir((storage + "/docs").c_str(), 0755), 0);
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());
    // Wraps the shares in the same schedule and the same enabled set, so the two saves differ in
    // the selected shares alone.
    auto selecting = [](DataSet shares) {
        return settings(intervalSchedule(24, 0),
                        sets({backupSet("All File Types", true, entry("root", false, shares))}));
    };
    Response r = c.call(1, "/config/backup", DataSet::toXML(selecting(children({entry("docs", true)}))));
    ASSERT_EQ(r.code, 200) << r.body;

    ASSERT_EQ(mkdir((storage + "/fresh").c_str(), 0755), 0);
    r = c.call(1, "/config/backup",
               DataSet::toXML(selecting(children({entry("docs", true), entry("fresh", true)}))));
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(setTree(get(c, "/config/backup"), "backupPolicy/includeSets", "All File Types"),
              "root-[docs+ fresh+]");
    // This is the message the test above waits for when a share is dropped, here required to be
    // absent for fresh.
    EXPECT_EQ(daemon.output().find("Remove entry with share fresh"), std::string::npos) << daemon.output();

    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

namespace {

// The background tasks named name: id and "status" text, in id order.
std::vector<std::pair<int, std::string>> bgTasks(ApiClient& c, const char* name) {
    // An absent list and a list without that name both give an empty vector, so callers can count
    // tasks before one has been started.
    std::vector<std::pair<int, std::string>> found;
    DataSet list = get(c, "/proc/bgtasks");
    if (list == DataSet::NullDataSet) return found;
    for (DataSet::Iterator it = list.begin(); it != list.end(); ++it)
        if ((*it).get("name").value() == name)
            found.emplace_back((*it).get("id").intValue(), (*it).get("status").value());
    return found;
}

// Settings selecting the share docs; round makes each a change of the sets.
DataSet docsSettings(int round) {
    DataSet set = backupSet("All File Types", true, entry("root", false, children({entry("docs", true)})));
    // Just the comment text differs from round to round. That is enough to count as a change of
    // the sets, while the selected files, and so the expected totals, stay the same.
    set.set("comment", DataSet(("round " + std::to_string(round)).c_str()));
    return settings(intervalSchedule(24, 0), sets({set}));
}

// Polls every 20 ms for at most 30 s.
template <typename F>
bool eventually(F done) {
    // 1500 rounds of 20 ms make the 30 s; the time the condition itself takes, often an API call,
    // comes on top.
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        RealTime::sleepMs(20);
    }
    // One last try after the final sleep, so a condition met during that sleep still counts.
    return done();
}

}  // namespace

// Compares the daemon's totals with those of find and stat, then forces 100 recalculations to see
// that the totals hold and the number of threads returns to where it was.
TEST(ZylordBackupSettingsTest, QuotaCountsTheSelectedFilesAndCalculationsLeaveNoThreadBehind) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    const std::string storage = dirs.root() + "/storage";
    for (const char* d : {"docs", "docs/sub", "docs/sub/deeper", "media"})
        ASSERT_EQ(mkdir((storage + "/" + d).c_str(), 0755), 0);
    // The selection holds six entries: this file, empty, private, link, sub/a.txt and
    // sub/deeper/b.doc. If the files have the sizes asked for, that is 700000 + 0 + 1234 + 1000 +
    // 5000 bytes, plus 18 for the link, whose size is the length of its target's name: 707252. The
    // file under media must add nothing.
    makeFile(storage + "/docs/several-chunks.bin", 700000);
    makeFile(storage + "/docs/empty", 0);
    makeFile(storage + "/docs/private", 1234);
    ASSERT_EQ(chmod((storage + "/docs/private").c_str(), 0600), 0);
    ASSERT_EQ(symlink("several-chunks.bin", (storage + "/docs/link").c_str()), 0);
    makeFile(storage + "/docs/sub/a.txt", 1000);
    makeFile(storage + "/docs/sub/deeper/b.doc", 5000);
    makeFile(storage + "/media/not-selected", 7000);

    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.call(1, "/config/backup", DataSet::toXML(docsSettings(0))).code, 200);

    // Nothing has counted yet: the first reading starts the calculation.
    EXPECT_TRUE(bgTasks(c, "Calculate backup quota").empty());
    get(c, "/proc/backup/quotaData");
    EXPECT_EQ(bgTasks(c, "Calculate backup quota").size(), 1u);
    DataSet quota;
    // The wait polls the very item whose reading started the calculation. The single task expected
    // right after it shows that these repeated readings started no further ones.
    ASSERT_TRUE(eventually([&] {
        quota = get(c, "/proc/backup/quotaData");
        return item(quota, "status") == "Completed";
    })) << DataSet::toXML(quota) << daemon.output();
    ASSERT_EQ(bgTasks(c, "Calculate backup quota").size(), 1u);
    EXPECT_EQ(bgTasks(c, "Calculate backup quota")[0].second, "Completed");

    // The same count by find and stat: files and links, the cache folder left out.
    const std::string selected = "find '" + storage + "/docs' -path '*/.zylor' -prune -o \\( -type f -o -type l \\) ";
    std::string files = runCommand(selected + "-print | wc -l");
    // stat reports a link's own size here, not that of the file it points to. The sum is taken by
    // awk over the printed lines, so it stays right even if find splits the files over several
    // stat calls.
    std::string bytes = runCommand(selected + "-exec stat -c %s {} + | awk '{s+=$1} END {print s}'");
    EXPECT_EQ(item(quota, "filesNum"), files);
    EXPECT_EQ(item(quota, "filesSize"), bytes);
    EXPECT_EQ(files, "6");

    // Read again at once: not due, nothing starts.
    get(c, "/proc/backup/quotaData");
    EXPECT_EQ(bgTasks(c, "Calculate backup quota").size(), 1u);

    // Each change of the sets calculates anew; each thread is joined.
    int threads = threadsOf(daemon.pid());
    // Guards the baseline: a -1 from a failed reading would make the comparison at the end
    // meaningless.
    ASSERT_GT(threads, 0);
    // The daemon says when each has ended; its output is read meanwhile.
    int lastTask = bgTasks(c, "Calculate backup quota").back().first;
    for (int round = 1; round <= 100; ++round) {
        ASSERT_EQ(c.call(1, "/config/backup", DataSet::toXML(docsSettings(round))).code, 200);
        // The id is foretold, not read: a change must start exactly one background task and
        // nothing else may take an id in between. A skipped or extra calculation makes the wait
        // below fail or the final count come out wrong.
        const std::string id = std::to_string(++lastTask);
        ASSERT_TRUE(daemon.expect("Finish calc quota... task id = " + id + ", rc = 4", kWait)) << round;
        // Its own background task, ended before the next change.
        DataSet task = get(c, "/proc/bgtasks/" + id);
        EXPECT_EQ(item(task, "name"), "Calculate backup quota");
        EXPECT_EQ(item(task, "status"), "Completed");
    }
    // The 100 changes altered the set's comment alone, so the totals must still match the ones
    // find and stat gave before the loop.
    quota = get(c, "/proc/backup/quotaData");
    EXPECT_EQ(item(quota, "filesNum"), files);
    EXPECT_EQ(item(quota, "filesSize"), bytes);
    // Polled, not read once, as the last thread may still be listed for a moment after its
    // calculation reported its end.
    EXPECT_TRUE(eventually([&] { return threadsOf(daemon.pid()) == threads; }))
        << threadsOf(daemon.pid()) << " threads, " << threads << " before";
    // The whole list holds every one of them, the ended ones kept for a day.
    EXPECT_EQ(bgTasks(c, "Calculate backup quota").size(), 101u);

    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

TEST(ZylordBackupSettingsTest, WholeBackgroundTaskListReadAfterManyEndedCalculations) {
    ZYLOR_IN_NET_NAMESPACE();
    DaemonDirs dirs;
    ASSERT_EQ(mkdir((dirs.root() + "/storage/docs").c_str(), 0755), 0);
    makeFile(dirs.root() + "/storage/docs/a", 100);
    Daemon daemon(dirs.env());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
    ApiClient c;
    ASSERT_TRUE(c.connected());
    // Each calculation's end is awaited through the API alone, the daemon's
    // output never asked for: some hundred calculations write more debug
    // lines than its terminal holds unread.
    ASSERT_EQ(c.call(1, "/config/backup", DataSet::toXML(docsSettings(0))).code, 200);
    get(c, "/proc/backup/quotaData");  // the first calculation
    // Task ids begin at 1 in a newly started daemon, so the first calculation can be asked for by
    // its id.
    ASSERT_TRUE(eventually([&] { return item(get(c, "/proc/bgtasks/1"), "status") == "Completed"; }));
    int last = 1;
    // The round number equals the id of the task it starts, since last is one less than round at
    // the top of the loop. Starting at 2 accounts for the calculation already done, and ending at
    // 130 gives 130 tasks.
    for (int round = 2; round <= 130; ++round) {
        ASSERT_EQ(c.call(1, "/config/backup", DataSet::toXML(docsSettings(round))).code, 200) << round;
        std::vector<std::pair<int, std::string>> tasks;
        ASSERT_TRUE(eventually([&] {
            // Nine rounds in ten ask for the one task by id; rounds 10, 20 and so on up to 130
            // read the whole list, which has grown by ten each time.
            if (round % 10 != 0) {
                DataSet task = get(c, "/proc/bgtasks/" + std::to_string(last + 1));
                return item(task, "status") == "Completed";
            }
            tasks = bgTasks(c, "Calculate backup quota");
            // The newest task has to be the one this round started. An older task at the end of
            // the list is completed too, so checking the status without the id would end the wait
            // too early.
            return !tasks.empty() && tasks.back().first == last + 1 && tasks.back().second == "Completed";
        })) << round;
        if (round % 10 == 0) {
            // The vector still holds what the last poll read. Ended tasks stay in the list, so in
            // round 50 it must hold 50 of them.
            EXPECT_EQ(tasks.size(), static_cast<size_t>(round)) << round;
        }
        ++last;
    }
    EXPECT_EQ(bgTasks(c, "Calculate backup quota").size(), 130u);
    int exit = exitOf(daemon);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
}

namespace {

std::string slurpGz(const std::string& file) { return runCommand("zcat '" + file + "'"); }

// The names of a list's elements, sorted.
std::string names(const DataSet& list) {
    if (list == DataSet::NullDataSet) return "(null)";
    std::vector<std::string> all;
    for (DataSet::Iterator it = list.begin(); it != list.end(); ++it) all.push_back((*it).get("name").value());
    // Sorting makes the text independent of where a migration step puts a new set in the list.
    std::sort(all.begin(), all.end());
    std::string text;
    for (const std::string& name : all) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// Takes the store of a first start, puts old settings and an older version number into it, and
// starts a daemon on it for each version. What the API shows and what the next save writes must
// both reflect the steps due for that version.
TEST(ZylordBackupSettingsTest, StoredSettingsOfOlderFirmwareGetExactlyTheStepsDue) {
    ZYLOR_IN_NET_NAMESPACE();
    // A store as this firmware writes it, from a first start.
    std::string fresh;
    {
        // The scope ends this first daemon and its directories before the cases begin. The store
        // is read after the daemon has exited but while its directory still exists.
        DaemonDirs dirs;
        Daemon daemon(dirs.env());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
        int exit = exitOf(daemon);
        ASSERT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
        fresh = slurpGz(dirs.dbDir() + "/db.xml.gz");
    }
    const std::string firmware = "firmware=\"" ZYLOR_VERSION "\"";
    const std::string emptyBackup = "<att id=\"backup\" />";
    // Both markers must be present, since the loop passes the result of find() straight to
    // replace(), which throws when the text was not found.
    ASSERT_NE(fresh.find(firmware), std::string::npos) << fresh;
    ASSERT_NE(fresh.find(emptyBackup), std::string::npos) << fresh;

    // Settings of the oldest kind: folder paths, the old set name, the rate
    // in kilobytes.
    DataSet old = settings(intervalSchedule(24, 0),
                           sets({backupSet("Archive / Compressed", true,
                                           entry("root", false, children({entry("docs", true)})))}));
    // This list has no key because its elements are bare path strings. The paths feed the "All
    // File Types" set that the oldest versions are expected to gain.
    DataSet directories(DataSet::LIST, nullptr, nullptr, false);
    directories.add(DataSet("/docs"));
    directories.add(DataSet("/media/photos"));
    old.set("directories", directories);
    DataSet throttling = object("BackupThrottling");
    // 100 kilobytes per second become 800 kilobits per second, at 8 bits to the byte, which is the
    // value expected after the conversion.
    throttling.set("kbytesPerSecond", DataSet(100));
    old.set("throttling", throttling);

    struct Case {
        const char* version;
        bool allFileTypes, renamed, kbits;
    } cases[] = {
        {"1.0.50.0", true, true, true},     {"1.0.102.255", true, true, true},
        {"1.0.103.0", false, true, true},   {"2.0.6.255", false, true, true},
        {"2.0.7.0", false, true, false},    {"2.0.8.0", false, true, false},
        {"2.0.10.255", false, true, false}, {"2.0.11.0", false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        DaemonDirs dirs;
        // Each case changes its own copy, so fresh keeps both markers for the next one.
        std::string stored = fresh;
        stored.replace(stored.find(firmware), firmware.size(), std::string("firmware=\"") + k.version + "\"");
        stored.replace(stored.find(emptyBackup), emptyBackup.size(),
                       "<att id=\"backup\">" + DataSet::toXML(old) + "</att>");
        // The temporary stream closes the file at the end of the statement, so gzip below reads it
        // whole. Both steps must come before the daemon is started, as it loads the store while
        // starting.
        std::ofstream(dirs.root() + "/db.xml") << stored;
        ASSERT_EQ(runCommand("gzip -c '" + dirs.root() + "/db.xml' > '" + dirs.dbDir() + "/db.xml.gz' && echo ok"), "ok");

        Daemon daemon(dirs.env());
        ASSERT_TRUE(daemon.started());
        ASSERT_TRUE(daemon.readUntil("Configuration loaded", kWait)) << daemon.output();
        ApiClient c;
        ASSERT_TRUE(c.connected());
        DataSet conf = get(c, "/config/backup");
        ASSERT_NE(conf, DataSet::NullDataSet);

        std::string expected = k.renamed ? "Archive and Compressed" : "Archive / Compressed";
        if (k.allFileTypes) expected = "All File Types, " + expected;
        EXPECT_EQ(names(conf.get("backupPolicy/includeSets")), expected);
        if (k.allFileTypes) {
            DataSet all = setOf(conf, "backupPolicy/includeSets", "All File Types");
            // The set is built from the two old paths. The last part of each path is included,
            // while media, which is just on the way to photos, appears as not included.
            EXPECT_EQ(tree(all.get("directoryTree")), "root-[docs+ media-[photos+]]");
            EXPECT_EQ(item(all, "comment"), "Backup all the files in specified folders");
            EXPECT_EQ(item(all, "isEnabled"), "true");
        }
        // Where the step isn't due, the old kilobyte rate is not converted and the new item stays
        // absent, which item() reports as "(null)".
        EXPECT_EQ(item(conf, "throttling/kbitsPerSecond"), k.kbits ? "800" : "(null)");

        // The next commit writes what the daemon shows. A stored set name
        // with a '/' (refused by the firmware that stopped renaming it) does
        // not hold back a change; a new one is refused.
        Response r = c.call(1, "/config/backup/retryInterval", DataSet::toXML(DataSet(7)));
        ASSERT_EQ(r.code, 200) << r.body;
        if (!k.renamed) {
            // The stored list is read back and extended, so the request holds the old name with a
            // '/' beside a new one. It is refused as a whole, and the list must afterwards still
            // hold the old set alone.
            DataSet more = get(c, "/config/backup/backupPolicy/includeSets");
            more.add(backupSet("New / Set", true, entry("root", false)));
            r = c.call(1, "/config/backup/backupPolicy/includeSets", DataSet::toXML(more));
            EXPECT_EQ(item(DataSet::fromXML(r.body), "msg"),
                      "Invalid backup set settings : Invalid character '/' was found in name");
            EXPECT_EQ(names(get(c, "/config/backup/backupPolicy/includeSets")), "Archive / Compressed");
        }
        std::string store = slurpGz(dirs.dbDir() + "/db.xml.gz");
        // The save has stamped the store with the running version. On a later start it therefore
        // no longer counts as a store of the older one.
        EXPECT_NE(store.find("firmware=\"" ZYLOR_VERSION "\""), std::string::npos);
        // The searches below look at the file itself, so they show that the migrated settings were
        // written and not just held in memory. Each compares found or not found with the flag, so
        // a step that ran without being due fails as well.
        EXPECT_EQ(store.find("Archive and Compressed") != std::string::npos, k.renamed);
        EXPECT_EQ(store.find("Archive / Compressed") != std::string::npos, !k.renamed);
        EXPECT_EQ(store.find("All File Types") != std::string::npos, k.allFileTypes);
        EXPECT_EQ(store.find("<att id=\"kbitsPerSecond\">") != std::string::npos, k.kbits);
        EXPECT_EQ(item(get(c, "/config/backup"), "throttling/kbitsPerSecond"), k.kbits ? "800" : "(null)");

        int exit = exitOf(daemon);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << daemon.output();
    }
}
