/*
 * Checks the command-line engine through the text a session sends back. The fixture registers a
 * small set of commands on a master and opens one session from it; most tests hand that session
 * lines and compare the answer, some also the return code or the session's mode. Commands are
 * added and removed through the master but looked up by the session, which works because both use
 * the same global record. Two tests call the parser and the name builder directly.
 */
#include "nas/cli/CLIEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/cli/tests/CLITestSession.h"

namespace {

// Each argument on a line of its own, then the count.
int cmdArgs(cli_def* cli, const char* command, char** argv, int argc) {
    // The engine passes the full command name with a space after each word, hence "[show ]". For a
    // child command argv starts with the child's own word: "dbg level 4" arrives as "level", "4"
    // with argc 2.
    cli_print(cli, "[%s]", command);
    for (int i = 0; i < argc; ++i) cli_print(cli, "%s", argv[i]);
    cli_print(cli, "argc=%d", argc);
    return CLI_OK;
}

// One call prints five lines: cli_print splits at the newlines, so a filter judges each line by
// itself. The third holds only spaces, which the count filter skips but exclude lets through.
int cmdLines(cli_def* cli, const char*, char**, int) {
    cli_print(cli, "alpha\nbeta\n  \ngamma beta\ndelta");
    return CLI_OK;
}

// Says why, then fails as a command does.
int cmdFails(cli_def* cli, const char*, char**, int argc) {
    cli_print(cli, "no such thing");
    return argc > 0 ? CLI_ERROR_ARG : CLI_ERROR;
}

class CLIEngineTest : public ::testing::Test {
protected:
    // Several names overlap: "show" begins "showall", "level" begins "levels", and "exec" shares
    // "ex" with the engine's own "exit", so it needs three letters. "orphan" has neither callback
    // nor children, and "setup" belongs to configuration mode.
    CLIEngineTest() {
        cli_global_init(&master, nullptr);
        cli_register_command(&master, nullptr, "show", cmdArgs, 0, MODE_EXEC, "Show things");
        cli_register_command(&master, nullptr, "showall", cmdArgs, 0, MODE_EXEC, "Show all");
        cli_register_command(&master, nullptr, "lines", cmdLines, 0, MODE_EXEC, nullptr);
        cli_register_command(&master, nullptr, "exec", cmdArgs, 0, MODE_EXEC, "Run");
        cli_register_command(&master, nullptr, "orphan", nullptr, 0, MODE_EXEC, nullptr);
        cli_register_command(&master, nullptr, "fails", cmdFails, 0, MODE_EXEC, nullptr);
        cli_command* dbg = cli_register_command(&master, nullptr, "dbg", nullptr, 0, MODE_EXEC,
                                                "Debug commands");
        cli_register_command(&master, dbg, "level", cmdArgs, 0, MODE_EXEC, "set dbg level");
        cli_register_command(&master, dbg, "levels", cmdArgs, 0, MODE_EXEC, "list levels");
        cli_register_command(&master, nullptr, "setup", cmdArgs, 0, MODE_CONFIG, "Set up");
        session.reset(new clitest::CLITestSession(&master));
    }
    ~CLIEngineTest() override {
        // The session must go before the global record it uses. Left to the member's own
        // destructor, it would be destroyed only after this body had run cli_global_done.
        session.reset();
        cli_global_done(&master);
    }

    cli_def master;
    std::unique_ptr<clitest::CLITestSession> session;
};

TEST_F(CLIEngineTest, CommandLinesGetTheirExactAnswers) {
    struct Case {
        const char* line;
        const char* answer;
    };
    // A failed command's answer ends with the engine's mark.
#define FAILED "% Command failed\r\n"
    // The cases run in order on one session, so a line that changed the mode would alter the
    // answers after it. An unknown child is reported under its group's name: "dbg foo" complains
    // about "dbg". Filters chain: "include a" drops only the blank line, then "exclude gamma"
    // drops "gamma beta", leaving three lines.
    const Case cases[] = {
        // Abbreviation: a unique prefix selects, a name that begins another
        // one must be typed whole.
        {"hi", "\r\nCommand history:\r\n"},
        {"h", "Invalid command \"h\"\r\n" FAILED},
        {"show", "[show ]\r\nargc=0\r\n"},
        {"SHOW", "[show ]\r\nargc=0\r\n"},
        {"sho", "Invalid command \"sho\"\r\n" FAILED},
        {"showa x", "[showall ]\r\nx\r\nargc=1\r\n"},
        // Two commands that share a prefix with an earlier one: never the
        // later one by a prefix the earlier shares.
        {"e", "Invalid command \"e\"\r\n" FAILED},
        {"ex", "Invalid command \"ex\"\r\n" FAILED},
        {"exe a", "[exec ]\r\na\r\nargc=1\r\n"},
        {"frobnicate", "Invalid command \"frobnicate\"\r\n" FAILED},
        // Groups and arguments.
        {"dbg level 4", "[dbg level ]\r\nlevel\r\n4\r\nargc=2\r\n"},
        {"dbg levels", "[dbg levels ]\r\nlevels\r\nargc=1\r\n"},
        {"dbg", "Incomplete command\r\n" FAILED},
        {"dbg foo", "Invalid command \"dbg\"\r\n" FAILED},
        {"configure", "Incomplete command\r\n" FAILED},
        {"orphan", "No callback for \"orphan \"\r\n" FAILED},
        {"show 'a b' \"c|d\" e|", "Missing filter\r\n" FAILED},
        {"show 'a b' \"c|d\"", "[show ]\r\na b\r\nc|d\r\nargc=2\r\n"},
        {"   ", ""},
        // A command's own failure, and one filtered away: the mark is
        // never filtered.
        {"fails", "no such thing\r\n" FAILED},
        {"fails x | include nothing", FAILED},
        {"| include x", "Invalid command \"|\"\r\n" FAILED},
        // Help requests list and run nothing.
        {"sh?", "  show                 Show things\r\n  showall              Show all\r\n"},
        {"dbg ?", "  level                set dbg level\r\n  levels               list levels\r\n"},
        {"dbg lev?", "  level                set dbg level\r\n  levels               list levels\r\n"},
        // Below a command without children the word is an argument.
        {"dbg level ?", "[dbg level ]\r\nlevel\r\n?\r\nargc=2\r\n"},
        // Filters.
        {"lines", "alpha\r\nbeta\r\n  \r\ngamma beta\r\ndelta\r\n"},
        {"show x y | include y", "y\r\n"},
        {"lines | include beta", "beta\r\ngamma beta\r\n"},
        {"lines | e beta", "alpha\r\n  \r\ndelta\r\n"},
        {"lines | ex beta", "alpha\r\n  \r\ndelta\r\n"},
        {"lines | count", "4\r\n"},
        {"lines | begin gamma", "gamma beta\r\ndelta\r\n"},
        {"lines | bet beta gamma", "beta\r\n  \r\ngamma beta\r\n"},
        {"lines | include a | exclude gamma", "alpha\r\nbeta\r\ndelta\r\n"},
        {"lines | be x", "Ambiguous filter \"be\" (begin, between)\r\n" FAILED},
        {"lines |", "Missing filter\r\n" FAILED},
        {"lines | include", "Match filter requires an argument\r\n" FAILED},
        {"lines | begin", "Begin filter requires an argument\r\n" FAILED},
        {"lines | between a", "Between filter requires 2 arguments\r\n" FAILED},
        {"lines | count x", "Count filter does not take arguments\r\n" FAILED},
        {"lines | grep x", "Invalid filter \"grep\"\r\n" FAILED},
        {"lines | ?",
         "  begin                Begin with lines that match\r\n"
         "  between              Between lines that match\r\n"
         "  count                Count of lines\r\n"
         "  exclude              Exclude lines that match\r\n"
         "  include              Include lines that match\r\n"},
        {"lines | include ?", "  WORD\r\n"},
        {"lines | include x ?", "  WORD\r\n  <cr>\r\n"},
        {"lines | count ?", "  <cr>\r\n"},
    };
#undef FAILED
    for (const Case& c : cases) {
        // -99 is none of the engine's result codes, so an rc that was never set fails the check.
        // Failed commands are expected to give CLI_OK too: the mark in the text carries the
        // failure, not the return code.
        int rc = -99;
        EXPECT_EQ(session->answer(c.line, &rc), c.answer) << "line: " << c.line;
        EXPECT_EQ(rc, CLI_OK) << "line: " << c.line;
    }
}

TEST_F(CLIEngineTest, TooManyWordsAreCutAtTheLimit) {
    std::string line = "show";
    for (int i = 0; i < 300; ++i) line += " w";
    std::string answer = session->answer(line);
    // The line has 301 words and parsing stops at CLI_MAX_WORDS, 127. One of those is "show",
    // which leaves 126 arguments; the other 174 words are dropped.
    EXPECT_NE(answer.find("argc=126\r\n"), std::string::npos) << answer.substr(answer.size() - 40);
}

TEST_F(CLIEngineTest, ConfigurationModeFindsOnlyItsCommandsAndExitLeavesIt) {
    EXPECT_EQ(session->answer("setup"), "Invalid command \"setup\"\r\n% Command failed\r\n");
    EXPECT_EQ(session->answer("configure terminal"), "");
    EXPECT_EQ(session->cli.state->mode, MODE_CONFIG);
    EXPECT_EQ(session->cli.state->modestring, "(config)");
    EXPECT_EQ(session->answer("show"), "Invalid command \"show\"\r\n% Command failed\r\n");
    EXPECT_EQ(session->answer("setup 1"), "[setup ]\r\n1\r\nargc=1\r\n");
    EXPECT_EQ(session->answer("exit"), "");
    EXPECT_EQ(session->cli.state->mode, MODE_EXEC);
    EXPECT_EQ(session->cli.state->modestring, "");

    // A configuration submode falls back to mode 1 for a mode-1 command.
    cli_set_configmode(&session->cli, 2, "if");
    EXPECT_EQ(session->cli.state->modestring, "(config-if)");
    EXPECT_EQ(session->answer("setup"), "[setup ]\r\nargc=0\r\n");
    // The fallback moves the session itself to mode 1, not just the lookup of that one command, so
    // a single exit is then enough to reach exec mode.
    EXPECT_EQ(session->cli.state->mode, MODE_CONFIG);

    int rc = 0;
    session->answer("exit", &rc);
    EXPECT_EQ(rc, CLI_OK);
    // The exit before this one only left configuration mode; in exec mode the same word asks to
    // end the session. The test session still takes a line after CLI_QUIT, so logout can be tried
    // as well.
    session->answer("exit", &rc);
    EXPECT_EQ(rc, CLI_QUIT);
    session->answer("logout", &rc);
    EXPECT_EQ(rc, CLI_QUIT);
}

TEST_F(CLIEngineTest, HelpListsEveryRunnableCommandOfTheMode) {
    std::string help = session->answer("help");
    EXPECT_EQ(help.find("\r\nCommands available:\r\n  help                 Show available commands\r\n"),
              0u)
        << help;
    EXPECT_NE(help.find("  dbg level            set dbg level\r\n"), std::string::npos);
    EXPECT_NE(help.find("  configure terminal   Configure from the terminal\r\n"), std::string::npos);
    // A command registered with a null help is listed all the same, with nothing after its padded
    // name.
    EXPECT_NE(help.find("  lines                \r\n"), std::string::npos);
    EXPECT_EQ(help.find("orphan"), std::string::npos);  // no callback
    EXPECT_EQ(help.find("setup"), std::string::npos);   // another mode
}

TEST_F(CLIEngineTest, ParsingKeepsQuotedTextAndSplitsBars) {
    std::vector<std::string> words;
    std::vector<int> bars;
    // Quotes keep spaces and bars inside a word, '' gives an empty word, and an unclosed quote
    // runs to the end of the line. The bare bar splits "'b c'|d" without any spaces around it.
    // Only that bar, at index 2, is reported in bars; the one in "e|f" is plain text.
    EXPECT_EQ(cli_parse_line("a 'b c'|d \"e|f\" ''  'open", words, CLI_MAX_WORDS, &bars), 7);
    EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "|", "d", "e|f", "", "open"}));
    EXPECT_EQ(bars, std::vector<int>{2});
}

TEST_F(CLIEngineTest, CommandNameRunsFromTheTopDown) {
    cli_command* dbg = master.global->commands.get();
    while (dbg && dbg->command != "dbg") dbg = dbg->next.get();
    ASSERT_NE(dbg, nullptr);
    EXPECT_STREQ(cli_command_name(&session->cli, dbg->children.get()), "dbg level ");
}

TEST_F(CLIEngineTest, UnregisteredCommandIsGoneAndPrefixesAreRecomputed) {
    EXPECT_EQ(cli_unregister_command(&master, "showall"), CLI_OK);
    // With "showall" gone, "sh" selects "show", where the first test sees even "sho" refused. The
    // open session notices at once, as the command tree sits in the shared global record.
    EXPECT_EQ(session->answer("sh"), "[show ]\r\nargc=0\r\n");
    EXPECT_EQ(cli_unregister_command(&master, "showall"), CLI_ERROR);
}

}  // namespace
