// The help of the tools beside the daemon, as a user asks for it: what each
// does, every option with a text, the exit statuses, and the status itself;
// a wrong command line is answered with a usage line and status 2.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/ShellCommand.h"
#include "testsupport/TempDir.h"

namespace {

using shellcommand::run;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

struct Case {
    std::string command;
    int status;
    std::vector<std::string> says;
};

void expectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const shellcommand::Result a = run(c.command);
        EXPECT_EQ(a.exitCode(), c.status) << a.output;
        for (const std::string& text : c.says) EXPECT_NE(a.output.find(text), std::string::npos) << text << "\n" << a.output;
    }
}

}  // namespace

TEST(ToolsHelpTest, FuzzScriptSaysHowToRunItAndRefusesAFolderWithoutTargets) {
    TempDir work("tools-help");
    const std::string script = "bash " + quoted(buildpaths::source("/scripts/fuzz.sh"));
    expectAnswers({
        {script + " --help", 0,
         {"Runs every fuzz target of a ZYLOR_FUZZ build", "Usage: scripts/fuzz.sh BUILD_DIR [TOTAL_SECONDS] [TARGET...]",
          "docs/testing.md, \"Fuzzing\"", "Exit status: 0 when every target held"}},
        {script, 2, {"usage: scripts/fuzz.sh BUILD_DIR"}},
        {script + " --bogus", 2, {"scripts/fuzz.sh: unknown option --bogus", "usage: scripts/fuzz.sh"}},
        {script + " " + quoted(work.path()), 2, {"scripts/fuzz.sh: no fuzz targets in " + work.path() + "/fuzz"}},
        {script + " " + quoted(work.path()) + " soon", 2, {"TOTAL_SECONDS must be a positive number of seconds"}},
    });
}

// The whole description, and a text for every option.
TEST(ToolsHelpTest, SoakSaysWhatItDoesAndWhatEachOptionIs) {
    // Wide, so that no text is wrapped whatever the terminal's width.
    const std::string script = "COLUMNS=400 python3 " + quoted(buildpaths::source("/scripts/soak.py"));
    const shellcommand::Result help = run(script + " --help");
    EXPECT_EQ(help.exitCode(), 0) << help.output;
    for (const char* text : {"(its RSS is then the profiler's)", "2 for a wrong command line",
                             "cycles to run (default 200", "the same seed, the same soak",
                             "before it counts as hung (default 600)", "the work folder, emptied at the start",
                             "the daemon to run", "the test portal program to run"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
    // argparse puts an option's text on its line, or on the next one when
    // the option is long: an option line alone before another option has none.
    const std::string options = help.output.substr(help.output.find("\noptions:"));
    const std::regex bare("\n  (--[a-z-]+)( [A-Z_]+)?\n  -");
    for (std::sregex_iterator it(options.begin(), options.end(), bare), end; it != end; ++it)
        ADD_FAILURE() << (*it)[1] << " has no text:\n" << help.output;
    expectAnswers({{script + " --bogus", 2, {"usage: soak.py"}}});
}

// Every option the help names is in docs/layout.md, the page that gives
// the program.
TEST(ToolsHelpTest, TestPortalHelpNamesEachOptionAsTheLayoutPageDoes) {
    const std::string program = quoted(buildpaths::testPortalPeer());
    const shellcommand::Result help = run(program + " --help");
    EXPECT_EQ(help.exitCode(), 0) << help.output;
    for (const char* text : {"Usage: zylor-testportal --state DIR [OPTION]...", "--write-snapshot FOLDER SNAPSHOT OUTDIR",
                             "SIGINT unless that was ignored when it started", "Exit status: 0"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
    const std::string layout = portalprogram::slurp(buildpaths::source("/docs/layout.md"));
    ASSERT_FALSE(layout.empty());
    std::set<std::string> named;
    const std::regex option("--[a-z][a-z-]*");
    for (std::sregex_iterator it(help.output.begin(), help.output.end(), option), end; it != end; ++it)
        named.insert(it->str());
    EXPECT_GE(named.size(), 12u) << help.output;
    for (const std::string& o : named) EXPECT_NE(layout.find("`" + o), std::string::npos) << o << " is not in docs/layout.md";
    expectAnswers({
        {program + " --bogus", 2, {"usage: zylor-testportal --state DIR", "zylor-testportal --help tells more"}},
        {program + " -h", 0, {"Usage: zylor-testportal"}},
    });
}
