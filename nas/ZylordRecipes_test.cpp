// The recipes the documentation gives a user, run as they are written and
// from the state each names. A recipe is the block of commands after the
// paragraph that says "recipe `NAME`" in README.md or a file of docs/. Its
// first line names where it starts:
//
//     # from: the source tree, nothing started
//     # from: a fresh run folder, after run.sh's first run
//     # from: the end of recipe `OTHER`
//
// OTHER given earlier in the reading order (README.md, then the files of
// README's table in its order, each from its top). Every other line is a
// command read from the source tree's folder, with `scripts/zylorctl` and
// `.run/` as there, and an optional comment: "# exit N: WORDS" (the exit
// status, 0 when none is given, and words its output holds), "# runs on:
// WORDS" (run.sh started in a terminal of its own, which shows WORDS and
// runs on), or "# run.sh shows: WORDS" (words the terminal of the running
// run.sh shows after the command). Other lines that begin with "#" are for
// the reader.
//
// A test here takes the recipes that start from the state it names (a root)
// and runs each line of recipes that follow one another, root first, each on
// a run folder of its own made for that line: a recipe that needs what it
// does not name fails as the reader would.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "nas/tests/RunFolder.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempDir.h"

namespace {

const std::string kFromSource = "the source tree, nothing started";
const std::string kFromFresh = "a fresh run folder, after run.sh's first run";

// Each recipe that starts a line of recipes, and the test that runs that
// line (and every recipe that follows from it).
const std::map<std::string, std::string> kRoots = {
    {"first-commands", "ZylordRecipesTest.TheFirstCommandsAPauseAndTheCachesCleared"},
    {"run-help", "ZylordRecipesTest.RunShStartsAfreshAndStopsOnAReadOnlyStore"},
    {"start-afresh", "ZylordRecipesTest.RunShStartsAfreshAndStopsOnAReadOnlyStore"},
    {"add-a-share", "ZylordRecipesTest.ASecondShareSwappedMadeUnusableAndAway"},
    {"full-volume", "ZylordRecipesTest.AShareOnASmallVolumeFilledAndFreed"},
    {"restore-a-folder", "ZylordRecipesTest.RestoresAFolderByTimeAndOneFileElsewhere"},
    {"usr1-report", "ZylordRecipesTest.TheDaemonsReportAndTroubleAtTheStart"},
    {"two-run-sh", "ZylordRecipesTest.TheDaemonsReportAndTroubleAtTheStart"},
    {"cut-off-backup", "ZylordRecipesTest.ABackupCutOffAndThePortalGone"},
    {"portal-silent", "ZylordRecipesTest.APortalSilentAndADeviceItNoLongerTakes"},
    {"disk-not-mounted", "ZylordRecipesTest.ADiskNotMountedAndARestoresWaitRunOut"},
};

struct Step {
    std::string command;
    int status = 0;
    std::string says;    // in its output; empty: anything
    std::string runsOn;  // run.sh in a terminal of its own, until it shows this
    std::string shows;   // what the running run.sh's terminal shows after it
    int line = 0;
};

struct Recipe {
    std::string name;
    std::string file;
    int line = 0;
    int order = 0;          // in the reading order
    std::string paragraph;  // the text around its name
    std::string from;       // kFromSource, kFromFresh or a recipe's name
    std::string fault;      // what is wrong with it as written
    size_t blockAt = 0;     // the index of its block's first line
    std::vector<Step> steps;
};

std::vector<std::string> linesOf(const std::string& file) {
    std::ifstream in(buildpaths::source("/" + file));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// README.md, then the files its table names, in its order.
std::vector<std::string> readingOrder() {
    std::vector<std::string> files = {"README.md"};
    const std::regex row(R"(^\| \[docs/([^\]]+\.md)\]\(docs/[^)]+\) \|)");
    for (const std::string& line : linesOf("README.md")) {
        std::smatch m;
        if (std::regex_search(line, m, row)) files.push_back("docs/" + m[1].str());
    }
    return files;
}

std::string afterPrefix(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : std::string();
}

// A command line and its comment, "# exit N: WORDS", "# runs on: WORDS" or
// "# run.sh shows: WORDS"; another comment asks nothing.
Step stepOf(const std::string& text, int line) {
    Step s;
    s.line = line;
    const size_t hash = text.find("  # ");
    s.command = text.substr(0, hash);
    while (!s.command.empty() && s.command.back() == ' ') s.command.pop_back();
    if (hash == std::string::npos) return s;
    const std::string comment = text.substr(hash + 4);
    if (!(s.runsOn = afterPrefix(comment, "runs on: ")).empty()) return s;
    if (!(s.shows = afterPrefix(comment, "run.sh shows: ")).empty()) return s;
    if (comment.compare(0, 5, "exit ") != 0) return s;
    s.status = atoi(comment.c_str() + 5);
    const size_t colon = comment.find(": ");
    if (colon != std::string::npos) s.says = comment.substr(colon + 2);
    return s;
}

// The block after a recipe's paragraph: its start, then its steps, a line
// that ends in "\" joined with the next.
void readBlock(const std::vector<std::string>& lines, size_t k, Recipe& r) {
    while (k < lines.size() && lines[k].empty()) ++k;
    r.blockAt = k;
    std::string pending;
    bool first = true;
    for (; k < lines.size() && lines[k].compare(0, 4, "    ") == 0; ++k) {
        std::string text = lines[k].substr(4);
        if (first) {
            first = false;
            const std::string from = afterPrefix(text, "# from: ");
            const std::regex other(R"(^the end of recipe `([^`]+)`$)");
            std::smatch m;
            if (from == kFromSource || from == kFromFresh)
                r.from = from;
            else if (std::regex_match(from, m, other))
                r.from = m[1].str();
            else
                r.fault = "its block does not begin with where it starts (\"# from: " + kFromFresh +
                          "\", \"# from: " + kFromSource + "\" or \"# from: the end of recipe `NAME`\")";
            continue;
        }
        if (text.compare(0, 1, "#") == 0) continue;
        const size_t hash = text.find("  # ");
        std::string code = text.substr(0, hash);
        while (!code.empty() && code.back() == ' ') code.pop_back();
        if (!code.empty() && code.back() == '\\') {
            code.pop_back();
            pending += code;
            continue;
        }
        while (!pending.empty() && !text.empty() && text.front() == ' ') text.erase(0, 1);
        r.steps.push_back(stepOf(pending + text, static_cast<int>(k + 1)));
        pending.clear();
    }
    if (r.fault.empty() && first) r.fault = "it has no block of commands";
    if (r.fault.empty() && r.steps.empty()) r.fault = "its block has no command";
}

// Every recipe of the documentation in the reading order, and what is
// wrong with the documentation as a whole (a recipe given twice, a file of
// docs/ the table leaves out).
std::vector<Recipe> allRecipes(std::vector<std::string>& faults) {
    std::vector<Recipe> out;
    std::set<std::string> names;
    const std::vector<std::string> files = readingOrder();
    for (const std::string& file : files) {
        const std::vector<std::string> lines = linesOf(file);
        if (lines.empty()) faults.push_back("README's table names " + file + ", which is not there");
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].compare(0, 4, "    ") == 0) continue;
            for (size_t at = lines[i].find("recipe `"); at != std::string::npos;
                 at = lines[i].find("recipe `", at + 1)) {
                const size_t from = at + 8, to = lines[i].find('`', from);
                if (to == std::string::npos) continue;
                Recipe r;
                r.name = lines[i].substr(from, to - from);
                r.file = file;
                r.line = static_cast<int>(i + 1);
                r.order = static_cast<int>(out.size());
                size_t first = i, last = i;
                while (first > 0 && !lines[first - 1].empty()) --first;
                while (last + 1 < lines.size() && !lines[last + 1].empty()) ++last;
                for (size_t k = first; k <= last; ++k) r.paragraph += lines[k] + "\n";
                readBlock(lines, last + 1, r);
                if (!names.insert(r.name).second)
                    faults.push_back(file + ":" + std::to_string(r.line) + ": the recipe `" + r.name +
                                     "` is given twice");
                out.push_back(r);
            }
        }
    }
    // A block that says where it starts is a recipe's: its name is in the
    // paragraph before it ("recipe `NAME`" on one line).
    for (const std::string& file : files) {
        const std::vector<std::string> lines = linesOf(file);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].compare(0, 12, "    # from: ") != 0) continue;
            bool owned = false;
            for (const Recipe& r : out) owned |= r.file == file && r.blockAt == i;
            if (!owned)
                faults.push_back(file + ":" + std::to_string(i + 1) +
                                 ": a block of commands that names no recipe (\"recipe `NAME`\" on one line before it)");
        }
    }
    const std::set<std::string> listed(files.begin(), files.end());
    const std::vector<std::string> docs = {"run.md", "zylorctl.md", "portal.md", "backup.md", "restore.md",
                                           "schedules.md", "store.md", "daemon.md", "troubleshooting.md",
                                           "testing.md", "layout.md"};
    for (const std::string& d : docs)
        if (!listed.count("docs/" + d)) faults.push_back("README's table does not name docs/" + d);
    return out;
}

const Recipe* named(const std::vector<Recipe>& recipes, const std::string& name) {
    for (const Recipe& r : recipes)
        if (r.name == name) return &r;
    return nullptr;
}

// The recipe a line of recipes begins with: follows the starts back.
std::string rootOf(const std::vector<Recipe>& recipes, const Recipe& r) {
    const Recipe* at = &r;
    for (size_t guard = 0; guard <= recipes.size(); ++guard) {
        if (at->from == kFromSource || at->from == kFromFresh || at->from.empty()) return at->name;
        const Recipe* before = named(recipes, at->from);
        if (!before) return "";
        at = before;
    }
    return "";
}

// Where the recipe's start is at fault: an unknown recipe, or one the
// reader meets only later.
std::string startFault(const std::vector<Recipe>& recipes, const Recipe& r) {
    if (!r.fault.empty()) return r.fault;
    if (r.from == kFromSource || r.from == kFromFresh) return "";
    const Recipe* before = named(recipes, r.from);
    if (!before) return "it starts from the recipe `" + r.from + "`, which the documentation does not give";
    if (before->order >= r.order)
        return "it starts from the recipe `" + r.from + "`, which a reader meets only after it (" + before->file +
               ")";
    return "";
}

std::string where(const Recipe& r) { return r.file + ":" + std::to_string(r.line) + ": the recipe `" + r.name + "`"; }

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string quoted(const std::string& text) { return "'" + replaced(text, "'", "'\\''") + "'"; }

struct Ran {
    int status = -1;
    std::string output;
};

Ran runShell(const std::string& command) {
    Ran r;
    // Bounded, so that a step that hangs fails as itself.
    FILE* p = popen(("timeout -k 5 300 bash -c " + quoted(command) + " 2>&1").c_str(), "r");
    if (!p) {
        r.output = std::string("(not started: ") + strerror(errno) + ")";
        return r;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    if (ferror(p)) r.output += std::string("\n(its output not read to the end: ") + strerror(errno) + ")";
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // How it ended, where no exit status says so.
    if (status == -1)
        r.output += std::string("\n(not waited for: ") + strerror(errno) + ")";
    else if (WIFSIGNALED(status))
        r.output += "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
    return r;
}

std::string plain(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// Only a hang runs out these: run.sh waits while the daemon works.
constexpr std::chrono::seconds kFirstRun(300);
constexpr std::chrono::seconds kStop(120);

// A reader's two terminals on one run folder: run.sh's, and the one the
// commands are typed into, at the source tree's folder.
class Reader {
public:
    explicit Reader(const std::string& runDir) : mRunDir(runDir) {}
    ~Reader() {
        if (mRun) stopRun();
    }

    // run.sh started in its terminal; true once it shows words.
    bool startRun(const std::string& words, std::string& why) {
        if (mRun && !endedWithin(kStop, why)) return false;
        mRun.reset(new PtyProcess({"/bin/bash", buildpaths::source("/scripts/run.sh")}, env()));
        if (!mRun->started()) {
            why = "run.sh did not start";
            return false;
        }
        const std::string fell = "run.sh: the main job did not complete";
        if (mRun->expectOneOf({words, fell}, kFirstRun) != 0) {
            why = "run.sh did not show \"" + words + "\":\n" + plain(mRun->output()) + runfolder::describe(mRunDir);
            return false;
        }
        // zylorctl as run.sh prints it, "<zylorctl> status", when it does.
        const std::string out = plain(mRun->output());
        const size_t at = out.rfind("Watch the state");
        if (at != std::string::npos) {
            const size_t from = out.find("    ", at), to = out.find(" status", from);
            if (to != std::string::npos) mCtl = out.substr(from + 4, to - from - 4);
        }
        return true;
    }

    // The running run.sh's terminal shows words after what it showed last.
    bool runShows(const std::string& words, std::string& why) {
        if (!mRun) {
            why = "no run.sh runs in its terminal";
            return false;
        }
        if (mRun->expect(words, kStop)) return true;
        why = "run.sh's terminal did not show \"" + words + "\":\n" + plain(mRun->unread());
        return false;
    }

    // A command typed into the other terminal.
    Ran type(const std::string& command) const {
        std::string line = replaced(command, "scripts/zylorctl", mCtl.empty() ? "scripts/zylorctl" : mCtl);
        // .run as a word of its own, or at the start of a path.
        line = std::regex_replace(line, std::regex(R"((^|[ '"(=])(\$PWD/)?\.run(?=[/ '"]|$))"),
                                  "$1" + mRunDir);
        std::string exports;
        for (const auto& e : env()) exports += "export " + e.first + "=" + quoted(e.second) + "; ";
        return runShell(exports + "cd " + quoted(buildpaths::source("")) + " && " + line);
    }

    bool running() const { return mRun != nullptr; }

    // At the end: run.sh stopped as Ctrl-C stops it, or reaped where a
    // recipe stopped it; true when it ended with 0.
    bool stopRun(std::string* said = nullptr) {
        std::string why;
        if (!ended(why)) {
            mRun->type("\x03");
            mRun->readToEnd(kStop);
            mStatus = mRun->reap();
        }
        if (said) *said = plain(mRun->output());
        mRun.reset();
        return WIFEXITED(mStatus) && WEXITSTATUS(mStatus) == 0;
    }

private:
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"ZYLOR_RUN_DIR", mRunDir},
                {"ZYLOR_RUN_ZYLORD", buildpaths::zylord()},
                {"ZYLOR_RUN_TESTPORTAL", buildpaths::testPortalPeer()}};
    }
    // Whether the run.sh started last has ended (a recipe stopped it); why
    // says it still runs.
    bool ended(std::string& why) {
        if (mRun->tryReap(mStatus)) return true;
        why = "a run.sh already runs in its terminal";
        return false;
    }
    // The same, waiting for it up to limit: a recipe that stopped it
    // ("flock .run/run.lock true") sees its lock free a moment before the
    // script itself has ended.
    bool endedWithin(std::chrono::seconds limit, std::string& why) {
        if (ended(why)) return true;
        if (!mRun->readToEnd(limit)) return false;
        mStatus = mRun->reap();
        return true;
    }

    std::string mRunDir;
    std::string mCtl;
    std::unique_ptr<PtyProcess> mRun;
    int mStatus = 0;  // how the run.sh started last ended
};

// Runs the line of recipes that ends with leaf, from its root, on a run
// folder of its own on a disk of its own.
void followLine(const std::vector<Recipe>& recipes, const Recipe& leaf, const std::string& disk) {
    std::vector<const Recipe*> line;
    for (const Recipe* at = &leaf; at; at = named(recipes, at->from)) line.insert(line.begin(), at);
    const std::string runDir = disk + "/line" + std::to_string(leaf.order) + "/run";
    ASSERT_EQ(system(("mkdir -p " + quoted(runDir)).c_str()), 0);
    Reader reader(runDir);
    std::string why;
    if (line.front()->from == kFromFresh) {
        ASSERT_TRUE(reader.startRun("== end of commands", why)) << where(*line.front()) << ": " << why;
    }
    for (const Recipe* r : line) {
        SCOPED_TRACE(where(*r));
        for (const Step& s : r->steps) {
            const std::string at = r->file + ":" + std::to_string(s.line) + ": recipe `" + r->name + "`: " + s.command;
            // Where it waits, should it not end.
            printf("%s\n", at.c_str());
            fflush(stdout);
            if (!s.runsOn.empty()) {
                ASSERT_EQ(s.command, "bash scripts/run.sh") << at;
                ASSERT_TRUE(reader.startRun(s.runsOn, why)) << at << "\n" << why;
                continue;
            }
            const Ran ran = reader.type(s.command);
            // ZYLOR_RECIPE_ECHO=1: every answer, as the reader reads it.
            if (getenv("ZYLOR_RECIPE_ECHO")) printf("%s", ran.output.c_str());
            ASSERT_EQ(ran.status, s.status) << at << "\n" << ran.output;
            ASSERT_NE(ran.output.find(s.says), std::string::npos) << at << "\nwants: " << s.says << "\n" << ran.output;
            if (!s.shows.empty()) {
                ASSERT_TRUE(reader.runShows(s.shows, why)) << at << "\n" << why;
            }
        }
    }
    std::string said;
    if (reader.running()) {
        EXPECT_TRUE(reader.stopRun(&said)) << where(leaf) << ": run.sh's end\n" << said;
    }
}

// The recipes the test runs: every line of recipes whose root names it,
// each from its root to a recipe that none follows.
void followAll(const std::string& test) {
    std::vector<std::string> faults;
    const std::vector<Recipe> recipes = allRecipes(faults);
    std::vector<const Recipe*> leaves;
    for (const Recipe& r : recipes) {
        ASSERT_EQ(startFault(recipes, r), "") << where(r);
        auto root = kRoots.find(rootOf(recipes, r));
        if (root == kRoots.end() || root->second != test) continue;
        bool followed = false;
        for (const Recipe& o : recipes) followed |= o.from == r.name;
        if (!followed) leaves.push_back(&r);
    }
    ASSERT_FALSE(leaves.empty()) << "no recipe starts from the roots of " << test;

    // The run folders on a disk of this test's own, where recipes may mount
    // volumes: each mount made here reaches the daemon, as a host's would.
    TempDir work("recipes");
    const std::string disk = work.path() + "/disk";
    ASSERT_EQ(system(("mkdir -p " + quoted(disk)).c_str()), 0);
    std::string why;
    if (!mountns::mountTmpfsPrivately(disk, 512 << 20, why)) GTEST_SKIP() << why;
    ASSERT_EQ(mount(nullptr, disk.c_str(), nullptr, MS_SHARED, nullptr), 0) << strerror(errno);
    for (const Recipe* leaf : leaves) {
        followLine(recipes, *leaf, disk);
        if (::testing::Test::HasFatalFailure()) break;
    }
    mountns::unmount(disk);
}

}  // namespace

// Every recipe is a block of commands that starts from a state it names, a
// recipe the reader has met before or a run folder as run.sh leaves it, and
// the paragraph of each names the test that runs it.
TEST(ZylordRecipesTest, EveryRecipeNamesWhereItStartsAndTheTestThatRunsIt) {
    std::vector<std::string> faults;
    const std::vector<Recipe> recipes = allRecipes(faults);
    ASSERT_FALSE(recipes.empty());
    for (const std::string& f : faults) ADD_FAILURE() << f;
    std::set<std::string> roots;
    for (const Recipe& r : recipes) {
        const std::string fault = startFault(recipes, r);
        if (!fault.empty()) {
            ADD_FAILURE() << where(r) << ": " << fault;
            continue;
        }
        const std::string root = rootOf(recipes, r);
        roots.insert(root);
        auto test = kRoots.find(root);
        if (test == kRoots.end()) {
            ADD_FAILURE() << where(r) << " starts a line of recipes that no test runs (name it in kRoots)";
            continue;
        }
        EXPECT_NE(r.paragraph.find(test->second), std::string::npos)
            << where(r) << " does not name the test that runs it, " << test->second;
    }
    for (const auto& root : kRoots)
        EXPECT_TRUE(roots.count(root.first)) << "the documentation no longer starts from the recipe `" << root.first
                                             << "`";
}

// The commands README gives to try after the first run: the state, a
// backup, the snapshots, a listing, a folder restored and compared; then
// a pause and resume, and the caches cleared and rebuilt.
TEST(ZylordRecipesTest, TheFirstCommandsAPauseAndTheCachesCleared) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.TheFirstCommandsAPauseAndTheCachesCleared");
}

// run.sh's help, a run folder deleted and started afresh, and a store
// folder bound read-only that stops the daemon at its start.
TEST(ZylordRecipesTest, RunShStartsAfreshAndStopsOnAReadOnlyStore) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.RunShStartsAfreshAndStopsOnAReadOnlyStore");
}

// A second share added through the one-step setup, then swapped for a
// copy as a new disk would be, its cache folder made a link and put right,
// the share away and back, and deleted and brought back.
TEST(ZylordRecipesTest, ASecondShareSwappedMadeUnusableAndAway) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.ASecondShareSwappedMadeUnusableAndAway");
}

// A share on a small volume of its own, filled and freed.
TEST(ZylordRecipesTest, AShareOnASmallVolumeFilledAndFreed) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.AShareOnASmallVolumeFilledAndFreed");
}

// A folder restored and compared, two restored by a snapshot's time, one
// file fetched into another folder.
TEST(ZylordRecipesTest, RestoresAFolderByTimeAndOneFileElsewhere) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.RestoresAFolderByTimeAndOneFileElsewhere");
}

// The daemon's report at SIGUSR1, and what the troubleshooting page gives
// for trouble met at a start.
TEST(ZylordRecipesTest, TheDaemonsReportAndTroubleAtTheStart) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.TheDaemonsReportAndTroubleAtTheStart");
}

// A backup cut off part-way and the one after it, and the portal gone
// and back at run.sh's next start.
TEST(ZylordRecipesTest, ABackupCutOffAndThePortalGone) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.ABackupCutOffAndThePortalGone");
}

// The portal frozen and thawed, then refusing the device's login with a
// new secret and as a device it removed, and the setup that attaches it again.
TEST(ZylordRecipesTest, APortalSilentAndADeviceItNoLongerTakes) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.APortalSilentAndADeviceItNoLongerTakes");
}

// A resumed backup that meets its share as an empty mount point, and a
// restore held at the portal past zylorctl's wait, then followed to its end.
TEST(ZylordRecipesTest, ADiskNotMountedAndARestoresWaitRunOut) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll("ZylordRecipesTest.ADiskNotMountedAndARestoresWaitRunOut");
}

// zylorctl's help and run.sh's point to the documentation, and each file
// they name is there.
TEST(ZylordRecipesTest, HelpTextsPointToTheDocumentation) {
    for (const std::string& command :
         {buildpaths::source("/scripts/zylorctl") + " --help", "bash " + buildpaths::source("/scripts/run.sh") + " --help"}) {
        const Ran help = runShell(command);
        ASSERT_EQ(help.status, 0) << command << "\n" << help.output;
        size_t named = 0;
        for (size_t at = help.output.find("docs/"); at != std::string::npos; at = help.output.find("docs/", at + 1)) {
            const size_t end = help.output.find(".md", at);
            ASSERT_NE(end, std::string::npos) << command << "\n" << help.output;
            const std::string file = help.output.substr(at, end + 3 - at);
            EXPECT_FALSE(linesOf(file).empty()) << command << " names " << file << ", which is not there";
            ++named;
        }
        EXPECT_GT(named, 0u) << command << " names no file of docs/\n" << help.output;
    }
}
