// The recipes the documentation gives a user, run as they are written. A
// recipe is the block of commands after "recipe `NAME`" in README.md or a
// file of docs/: each line a command, read from the source tree's folder
// with `scripts/zylorctl` and `.run/` as there, and an optional comment
// "# exit N: WORDS" giving the exit status (0 when none is given) and words
// its output holds. A test of this file runs its recipes against one
// scripts/run.sh on a clean run folder (a start is costly), one after the
// other, each on what the ones before left; the paragraph of each recipe
// names the test that runs it, and every recipe of the documentation is run
// here or named below with the test that drives it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nas/tests/RunFolder.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/NetNamespace.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempDir.h"

namespace {

const std::string kRunScriptFirstRun =
    "ZylordRunScriptTest.FirstRunBacksUpThePrintedCommandsRestoreAndASecondStartKeepsIt";
const std::string kFirstCommands = "ZylordRecipesTest.TheFirstCommandsAPauseAndTheCachesCleared";
const std::string kSecondShare = "ZylordRecipesTest.ASecondShareSwappedMadeUnusableAndAway";

// Each recipe of the documentation and the test that drives it, in the
// order a test runs its own.
const std::vector<std::pair<std::string, std::string>> kRecipes = {
    {"first-commands", kFirstCommands},
    {"pause-resume", kFirstCommands},
    {"clear-cache", kFirstCommands},
    {"add-a-share", kSecondShare},
    {"disk-swapped", kSecondShare},
    {"cache-folder", kSecondShare},
    {"share-away", kSecondShare},
    {"restore-a-folder", kRunScriptFirstRun},
    {"restore-by-time", kRunScriptFirstRun},
    {"start-afresh", kRunScriptFirstRun},
    {"read-only-store", "ZylordRunScriptTest.AStoreFolderThatRefusesWritesStopsTheDaemonAndRunShSaysWhy"},
    {"run-help", "ZylordRunScriptTest.HelpStartsNothingAndASecondRunOnAFolderInUseLeavesItAlone"},
    {"full-volume", "ZylordFullVolumeTest.AShareOnAFullVolumeSitsOutTheBackupAndTheRestoreUntilSpaceIsFreed"},
    {"fetch-one-file", "ZylordWholeCliTest.TelnetBacksUpListsFetchesAndShowsTheLog"},
    {"gone-for-good", "ZylordEmptyShareTest.ReadmesRecipeForAShareGoneForGoodBringsItsFilesBack"},
    {"usr1-report", "ZylordDeviceTest.RunsOnTheApplianceStoreWithWatchdogSignalsAndDeviceProperties"},
};

struct Step {
    std::string command;
    int status = 0;
    std::string says;  // empty: anything
    int line = 0;
};

struct Recipe {
    std::string file;
    int line = 0;
    std::string paragraph;  // the text around its name
    std::vector<Step> steps;
};

std::vector<std::string> documentationFiles() {
    std::vector<std::string> files = {"README.md"};
    if (DIR* d = opendir(buildpaths::source("/docs").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) files.push_back("docs/" + name);
        }
        closedir(d);
    }
    return files;
}

std::vector<std::string> linesOf(const std::string& file) {
    std::ifstream in(buildpaths::source("/" + file));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A step's line: the command, then "  # exit N: WORDS" or a comment of
// another kind, which asks nothing.
Step stepOf(const std::string& text, int line) {
    Step s;
    s.line = line;
    size_t hash = text.find("  # ");
    s.command = text.substr(0, hash);
    while (!s.command.empty() && s.command.back() == ' ') s.command.pop_back();
    if (hash == std::string::npos) return s;
    const std::string comment = text.substr(hash + 4);
    if (comment.compare(0, 5, "exit ") != 0) return s;
    s.status = atoi(comment.c_str() + 5);
    size_t colon = comment.find(": ");
    if (colon != std::string::npos) s.says = comment.substr(colon + 2);
    return s;
}

// Every recipe of the documentation, by name.
std::map<std::string, Recipe> allRecipes() {
    std::map<std::string, Recipe> out;
    for (const std::string& file : documentationFiles()) {
        const std::vector<std::string> lines = linesOf(file);
        for (size_t i = 0; i < lines.size(); ++i) {
            for (size_t at = lines[i].find("recipe `"); at != std::string::npos;
                 at = lines[i].find("recipe `", at + 1)) {
                const size_t from = at + 8, to = lines[i].find('`', from);
                if (to == std::string::npos) continue;
                Recipe r;
                r.file = file;
                r.line = static_cast<int>(i + 1);
                size_t first = i, last = i;
                while (first > 0 && !lines[first - 1].empty()) --first;
                while (last + 1 < lines.size() && !lines[last + 1].empty()) ++last;
                for (size_t k = first; k <= last; ++k) r.paragraph += lines[k] + "\n";
                // Its block: the indented lines after the paragraph.
                size_t k = last + 1;
                while (k < lines.size() && lines[k].empty()) ++k;
                std::string pending;
                for (; k < lines.size() && lines[k].compare(0, 4, "    ") == 0; ++k) {
                    std::string text = lines[k].substr(4);
                    size_t hash = text.find("  # ");
                    std::string code = text.substr(0, hash);
                    while (!code.empty() && code.back() == ' ') code.pop_back();
                    if (!code.empty() && code.back() == '\\') {
                        code.pop_back();
                        pending += code;
                        continue;
                    }
                    while (!pending.empty() && text.front() == ' ') text.erase(0, 1);
                    r.steps.push_back(stepOf(pending + text, static_cast<int>(k + 1)));
                    pending.clear();
                }
                out[lines[i].substr(from, to - from)] = r;
            }
        }
    }
    return out;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

struct Ran {
    int status = -1;
    std::string output;
};

Ran runShell(const std::string& command) {
    Ran r;
    // Bounded, so that a step that hangs fails as itself.
    FILE* p = popen(("timeout -k 5 300 bash -c '" + replaced(command, "'", "'\\''") + "' 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs a recipe's steps as written, zylorctl as run.sh printed it and the
// run folder in the place of .run; the first step that answers otherwise
// than its text says fails the recipe.
void follow(const std::map<std::string, Recipe>& recipes, const std::string& name, const std::string& test,
            const std::string& ctl, const std::string& runDir) {
    auto found = recipes.find(name);
    ASSERT_NE(found, recipes.end()) << "the documentation no longer gives the recipe `" << name << "`";
    const Recipe& r = found->second;
    ASSERT_NE(r.paragraph.find(test), std::string::npos)
        << r.file << ":" << r.line << ": the recipe `" << name << "` does not name its test " << test;
    ASSERT_FALSE(r.steps.empty()) << r.file << ":" << r.line << ": the recipe `" << name << "` has no commands";
    for (const Step& s : r.steps) {
        std::string command = replaced(s.command, "scripts/zylorctl", ctl);
        command = replaced(" " + command, " .run/", " " + runDir + "/").substr(1);
        // Where it waits, should it not end.
        printf("recipe `%s`, %s:%d: %s\n", name.c_str(), r.file.c_str(), s.line, command.c_str());
        fflush(stdout);
        const Ran ran = runShell(command);
        const std::string where = r.file + ":" + std::to_string(s.line) + ": recipe `" + name + "`: " + s.command;
        ASSERT_EQ(ran.status, s.status) << where << "\n" << ran.output;
        ASSERT_NE(ran.output.find(s.says), std::string::npos) << where << "\nwants: " << s.says << "\n" << ran.output;
    }
}

// The recipes a test of this file drives, one after the other, against one
// scripts/run.sh on a clean run folder.
void followAll(const std::string& test) {
    const std::map<std::string, Recipe> recipes = allRecipes();
    TempDir work("recipes");
    const std::string runDir = work.path() + "/run";
    PtyProcess run({"/bin/bash", buildpaths::source("/scripts/run.sh")},
                   {{"ZYLOR_RUN_DIR", runDir},
                    {"ZYLOR_RUN_ZYLORD", buildpaths::zylord()},
                    {"ZYLOR_RUN_TESTPORTAL", buildpaths::testPortalPeer()}});
    ASSERT_TRUE(run.started());
    // Only a hang runs out this bound: run.sh waits while the daemon works.
    ASSERT_TRUE(runfolder::awaitFirstRun(run, std::chrono::seconds(300)))
        << run.output() << runfolder::describe(runDir);
    // zylorctl as run.sh prints it: "<zylorctl> status", the first command.
    const std::string out = run.output();
    const size_t at = out.find("Watch the state");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t from = out.find("    ", at), to = out.find(" status", from);
    ASSERT_NE(to, std::string::npos) << out;
    const std::string ctl = out.substr(from + 4, to - from - 4);

    for (const auto& recipe : kRecipes) {
        if (recipe.second != test) continue;
        SCOPED_TRACE(recipe.first);
        follow(recipes, recipe.first, test, ctl, runDir);
        if (::testing::Test::HasFatalFailure()) break;
    }
    run.type("\x03");
    run.readToEnd(std::chrono::seconds(120));
    const int status = run.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.output();
}

}  // namespace

// Each recipe of the documentation names the test that drives it, and that
// test is the one this file's list gives it.
TEST(ZylordRecipesTest, EveryRecipeNamesTheTestThatDrivesIt) {
    const std::map<std::string, Recipe> recipes = allRecipes();
    ASSERT_FALSE(recipes.empty());
    std::map<std::string, std::string> driver(kRecipes.begin(), kRecipes.end());
    for (const auto& r : recipes) {
        auto test = driver.find(r.first);
        if (test == driver.end()) {
            ADD_FAILURE() << r.second.file << ":" << r.second.line << ": the recipe `" << r.first
                          << "` is driven by no test (name it in kRecipes)";
            continue;
        }
        EXPECT_NE(r.second.paragraph.find(test->second), std::string::npos)
            << r.second.file << ":" << r.second.line << ": the recipe `" << r.first << "` does not name "
            << test->second;
    }
    for (const auto& d : kRecipes)
        EXPECT_TRUE(recipes.count(d.first)) << "the documentation no longer gives the recipe `" << d.first << "`";
}

// The commands README gives to try after the first run: the state, a
// backup, the snapshots, a listing, a folder restored and compared; then
// a pause and resume, and the caches cleared and rebuilt.
TEST(ZylordRecipesTest, TheFirstCommandsAPauseAndTheCachesCleared) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll(kFirstCommands);
}

// A second share added through the one-step setup, then swapped for a
// copy as a new disk would be, its cache folder made a link and put right,
// and the share away and back.
TEST(ZylordRecipesTest, ASecondShareSwappedMadeUnusableAndAway) {
    ZYLOR_IN_NET_NAMESPACE();
    followAll(kSecondShare);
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
