/*
 * Types raw bytes into sessions and checks the exact output, the edited line, the session state
 * and the commands that ran. The fixture builds one master with a small command tree, and each
 * session is made from it, so a callback set on the master has to be there before the session that
 * needs it at its start. Commands leave their trace in gRan, which the fixture empties for each
 * test. Most tests compare what type returns, the output caused by the bytes just typed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nas/cli/CLIEngine.h"
#include "nas/cli/tests/CLITestSession.h"

namespace {

std::vector<std::string> gRan;  // lines the "run" commands saw

int cmdRecord(cli_def*, const char* command, char** argv, int argc) {
    // The command's name arrives with a blank at its end, so the first argument is added without a
    // separator.
    std::string line = command;
    for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
    gRan.push_back(line);
    return CLI_OK;
}

// Prints the name itself, as showPrompt expects of a hostname callback.
int hostname(cli_def* cli) { return cli_printf(cli, "box"); }

// Counts calls across sessions, so a test that reads it sets it to 0 first.
int gDestroyed = 0;
void destroySession(void*) { ++gDestroyed; }

class CLISessionTest : public ::testing::Test {
protected:
    CLISessionTest() {
        gRan.clear();
        cli_global_init(&master, nullptr);
        cli_set_banner(&master, "ZYLOR CLI");
        cli_set_hostname_func(&master, hostname);
        // show is a prefix of showall, which makes "sh" ambiguous for the completion tests.
        cli_register_command(&master, nullptr, "show", cmdRecord, 0, MODE_EXEC, nullptr);
        cli_register_command(&master, nullptr, "showall", cmdRecord, 0, MODE_EXEC, nullptr);
        cli_command* dbg = cli_register_command(&master, nullptr, "dbg", nullptr, 0, MODE_EXEC,
                                                "Debug commands");
        cli_register_command(&master, dbg, "level", cmdRecord, 0, MODE_EXEC, "set dbg level");
        // Five names with one first letter are one more than a row of the completion list holds.
        for (const char* name : {"ta", "tb", "tc", "td", "te"})
            cli_register_command(&master, dbg, name, cmdRecord, 0, MODE_EXEC, nullptr);
        s.reset(new clitest::CLITestSession(&master));
    }
    ~CLISessionTest() override {
        // The session goes first, because its definition points into the master's shared part.
        s.reset();
        cli_global_done(&master);
    }

    cli_def master;
    std::unique_ptr<clitest::CLITestSession> s;
};

// The negotiation must come before the banner, and no prompt may follow yet.
TEST_F(CLISessionTest, NewSessionNegotiatesShowsBannerAndIsLoggedIn) {
    EXPECT_EQ(s->out, std::string("\xFF\xFB\x03\xFF\xFB\x01\xFF\xFD\x03\xFF\xFD\x01") +
                          "ZYLOR CLI\r\n");
    EXPECT_EQ(s->cli.state->state, CLI_STATE_NORMAL);
    // The prompt comes with the first input.
    EXPECT_EQ(s->type("s"), "\r\nbox> s");
}

TEST_F(CLISessionTest, TelnetCommandsNeverReachTheLine) {
    // IAC DO ECHO, IAC WILL SUPPRESS-GO-AHEAD, then IAC IAC as one data byte.
    s->type("\xFF\xFD\x01sh\xFF\xFB\x03ow a\xFF\xFF" "b\r");
    ASSERT_EQ(gRan.size(), 1u);
    // The literal is split because a hex escape takes in every hex digit after it, and b is one.
    EXPECT_EQ(gRan[0], "show a\xFF" "b");
}

// Sends each argument through both output calls. cli_print ends the line and cli_puts does not,
// which is why the expected text has a line break after the first copy only.
int cmdSay(cli_def* cli, const char*, char** argv, int argc) {
    for (int i = 0; i < argc; ++i) {
        cli_print(cli, "%s", argv[i]);
        cli_puts(cli, argv[i], -1);
    }
    return CLI_OK;
}

// A byte 255 of the output is the telnet stream's escape: a telnet peer
// gets it twice (the echo of a typed one too), a stream once; the
// negotiation's commands go once.
TEST_F(CLISessionTest, AByte255GoesTwiceToATelnetPeerAndOnceToAStream) {
    cli_register_command(&master, nullptr, "say", cmdSay, 0, MODE_EXEC, nullptr);
    // The two typed bytes 255 are one data byte to the line. Its echo and both printed copies come
    // out doubled.
    EXPECT_EQ(s->type("say a\xFF\xFF" "b\r"),
              "\r\nbox> say a\xFF\xFF" "b\r\n" "a\xFF\xFF" "b\r\n" "a\xFF\xFF" "b\r\nbox> ");

    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    cli_def console;
    cli_client_copy(&console, &master);
    // Socket 0 and no hook make this a plain stream, so neither negotiation nor doubling is
    // expected in the file.
    ASSERT_EQ(cli_client_init(&console, 0, file, nullptr), 0);
    // Runs the command without the line editor, so one byte 255 is enough here: no telnet filter
    // sees it.
    EXPECT_EQ(cli_run_command(&console, "say a\xFF" "b"), CLI_OK);
    cli_client_done(&console);
    rewind(file);
    char got[64] = {};
    EXPECT_EQ(std::string(got, fread(got, 1, sizeof got, file)), "ZYLOR CLI\r\na\xFF" "b\r\na\xFF" "b");
    fclose(file);
}

// 0xE0 begins a PC key's code, or a UTF-8 character when a continuation
// byte follows it.
TEST_F(CLISessionTest, AUtf8CharacterBeginningWithE0IsTypedAndAPcKeyStillWorks) {
    const std::string thai = "\xE0\xB9\x84\xE0\xB8\x9F\xE0\xB8\xA5\xE0\xB9\x8C";  // a file, in Thai
    s->type("show " + thai + "\r");
    ASSERT_EQ(gRan.size(), 1u);
    EXPECT_EQ(gRan[0], "show " + thai);
    s->type("\xE0H");  // the PC keyboard's up key
    EXPECT_EQ(s->line(), "show " + thai);
}

TEST_F(CLISessionTest, EndOfInputAndQuitEndTheSession) {
    // Ctrl-D on an empty line shows the quit it stands for.
    EXPECT_NE(s->type("\x04").find("quit\r\n"), std::string::npos);
    EXPECT_TRUE(s->ended);

    for (const char* quit : {"quit\r", "QuIt\r"}) {
        // A session that has ended takes no more lines, so each spelling gets its own.
        clitest::CLITestSession other(&master);
        other.type(quit);
        EXPECT_TRUE(other.ended) << quit;
    }
    // ^D inside a line does nothing.
    clitest::CLITestSession other(&master);
    other.type("sho\x04");
    EXPECT_FALSE(other.ended);
    EXPECT_EQ(other.line(), "sho");
}

TEST_F(CLISessionTest, HistoryKeepsTheNewest256DistinctLines) {
    // The repeats differ at most in case from the newest entry, and history itself is not
    // recorded, so one entry remains.
    s->type("show 0\rshow 0\rSHOW 0\rhistory\r");
    EXPECT_EQ(s->cli.state->history, std::vector<std::string>{"show 0"});
    // With "show 0" these make 257 distinct lines, one more than the history holds, so the oldest
    // is dropped.
    for (int i = 1; i <= 256; ++i) s->type("show " + std::to_string(i) + "\r");
    const std::vector<std::string>& h = s->cli.state->history;
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(h.front(), "show 1");
    EXPECT_EQ(h.back(), "show 256");

    std::string shown = s->type("history\r");
    // Entries are numbered from 0, the oldest first, so the newest of 256 has the number 255.
    EXPECT_NE(shown.find("\r\nCommand history:\r\n  0. show 1\r\n"), std::string::npos);
    EXPECT_NE(shown.find("255. show 256\r\n"), std::string::npos);
}

TEST_F(CLISessionTest, CursorKeysRecallHistory) {
    s->type("show one\rshow two\r");
    s->type("\x1B[A");  // up: the newest line
    EXPECT_EQ(s->line(), "show two");
    s->type("\x10");  // ^P: one further back
    EXPECT_EQ(s->line(), "show one");
    s->type("\x0E");  // ^N: forward again
    EXPECT_EQ(s->line(), "show two");
    // The index goes from 1 back to 0, the older of the two lines.
    s->type("\xE0H");  // the PC keyboard's up key
    EXPECT_EQ(s->line(), "show one");
    s->type("\r");
    EXPECT_EQ(gRan.back(), "show one");
}

TEST_F(CLISessionTest, EditingKeysChangeTheLine) {
    struct Case {
        const char* keys;
        const char* line;
    };
    const Case cases[] = {
        {"shw\x02o", "show"},              // ^B back, insert
        {"show abc\x17", "show "},         // ^W drops the last word
        {"show  abc  \x17", "show  "},     // ... with the blanks before the cursor
        {"show abc\x15", ""},              // ^U empties the line
        {"show\x08\x08", "sh"},            // backspace
        {"show\x7F", "sho"},               // delete
        {"how\x01s", "show"},              // ^A to the start
        {"show\x01\x06\x06\x0B", "sh"},    // ^F twice, ^K cuts the rest
        {"sw\x02\x02\x05o", "swo"},        // ^E back to the end
        {"\x08", ""},                      // nothing to delete: bell
        {"sh\x1B[D\x1B[Dx", "xsh"},        // left arrows
    };
    for (const Case& c : cases) {
        // A session for each case, so that neither text nor cursor carries over.
        clitest::CLITestSession t(&master);
        t.type(c.keys);
        EXPECT_EQ(t.line(), c.line) << "keys: " << c.keys;
    }

    clitest::CLITestSession t(&master);
    EXPECT_EQ(t.type("\x08").back(), '\a');
    // Inserting writes the rest of the line and puts the cursor back after the new character.
    t.type("shw\x02");
    EXPECT_EQ(t.type("o"), "ow\b\bo");
}

TEST_F(CLISessionTest, LineHoldsAt4095Characters) {
    // The longest line the buffer takes, with one more byte for the closing 0.
    std::string full(4095, 'a');
    s->type(full);
    EXPECT_EQ(s->type("b"), "\a");
    EXPECT_EQ(s->line(), full);
    // Inserting into a full line drops its last character.
    s->type("\x01");
    s->type("z");
    // The line drops to 4094 characters and the z brings it back to 4095.
    EXPECT_EQ(s->line().size(), 4095u);
    EXPECT_EQ(s->line()[0], 'z');
}

TEST_F(CLISessionTest, TabCompletesAUniquePrefixAndListsSeveralOnTheSecondTab) {
    // The echo ends with "l"; one backspace and "level " then write the whole word over it.
    EXPECT_EQ(s->type("dbg l\t"), "\r\nbox> dbg l\blevel ");
    EXPECT_EQ(s->line(), "dbg level ");

    clitest::CLITestSession t(&master);
    // Two commands match, so the first Tab adds nothing and rings the bell.
    EXPECT_EQ(t.type("sh\t").back(), '\a');
    std::string listed = t.type("\t");
    // Each name is followed by six blanks, one added to the name and five as the gap. The prompt
    // then returns with the line as typed.
    EXPECT_EQ(listed, "\r\nshow      showall      \r\n\r\nbox> sh");

    clitest::CLITestSession u(&master);
    u.type("dbg \t");
    EXPECT_EQ(u.out.back(), '\a');  // after a blank: nothing to complete

    clitest::CLITestSession v(&master);
    v.type("dbg ");
    std::vector<std::string> found;
    EXPECT_EQ(cli_get_completions(&v.cli, found, CLI_MAX_COMPLETIONS), 0);
    // Ctrl-U empties the line first. The literal is split since d would be read as part of the hex
    // escape.
    v.type("\x15" "dbg le");
    EXPECT_EQ(cli_get_completions(&v.cli, found, CLI_MAX_COMPLETIONS), 1);
    EXPECT_EQ(found, std::vector<std::string>{"level"});
    v.type("\x15" "show x | in");
    EXPECT_EQ(cli_get_completions(&v.cli, found, CLI_MAX_COMPLETIONS), 1);
    EXPECT_EQ(found, std::vector<std::string>{"include"});
    v.type("\x15" "show x |");
    // A bar with nothing after it offers all the filters.
    EXPECT_EQ(cli_get_completions(&v.cli, found, CLI_MAX_COMPLETIONS), 5);
    v.type("\x15" "show x | include y");
    // The word after the filter's name is free text and has no completions.
    EXPECT_EQ(cli_get_completions(&v.cli, found, CLI_MAX_COMPLETIONS), 0);
}

TEST_F(CLISessionTest, SecondTabListsFourCompletionsALine) {
    // The five matches ring the bell in place of being listed.
    EXPECT_EQ(s->type("dbg t\t"), "\r\nbox> dbg t\a");
    EXPECT_EQ(s->type("\t"),
              "\r\nta      tb      tc      td \r\nte      \r\n\r\nbox> dbg t");
}

TEST_F(CLISessionTest, QuestionMarkListsAndGivesTheLineBack) {
    std::string shown = s->type("dbg l?");
    EXPECT_NE(shown.find("dbg l\r\n  level                set dbg level\r\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\r\nbox> dbg l"), std::string::npos) << shown;
    EXPECT_EQ(s->line(), "dbg l");
    EXPECT_TRUE(gRan.empty());
    EXPECT_TRUE(s->cli.state->history.empty());
    s->type("evel 3\r");
    // The arguments begin at the line's second word, so level appears twice: once in the command's
    // name and once as the first argument. The typed "evel 3" continued the line that had been
    // given back.
    EXPECT_EQ(gRan, std::vector<std::string>{"dbg level level 3"});
}

TEST_F(CLISessionTest, ConfigModeEndsWithCtrlZ) {
    // The fixture does not register this command; it comes with the engine.
    s->type("configure terminal\r");
    EXPECT_EQ(s->cli.state->mode, MODE_CONFIG);
    // The half-typed abc is dropped, not run, when Ctrl-Z leaves the mode.
    std::string shown = s->type("abc\x1A");
    EXPECT_EQ(s->cli.state->mode, MODE_EXEC);
    EXPECT_EQ(s->line(), "");
    EXPECT_NE(shown.find("\r\nbox> "), std::string::npos);
}

TEST_F(CLISessionTest, InputWithoutEndIsCutOff) {
    // Plain bytes (the line itself holds at most 4095 of them) and telnet
    // negotiation both count.
    for (const std::string& unit : {std::string("a"), std::string("\xFF\xFD\x01")}) {
        clitest::CLITestSession t(&master);
        size_t fed = 0;
        // The second condition stops the loop if the session is never cut off, so that the test
        // fails and does not hang.
        while (!t.ended && fed < 2 * CLI_MAX_BYTES_PER_LINE) {
            t.type(unit);
            fed += unit.size();
        }
        EXPECT_TRUE(t.ended);
        // The limit may be passed in the middle of a unit, so up to one unit more may have been
        // fed.
        EXPECT_LE(fed, CLI_MAX_BYTES_PER_LINE + unit.size());
    }
    // Complete lines reset the count.
    clitest::CLITestSession t(&master);
    for (unsigned long i = 0; i < CLI_MAX_BYTES_PER_LINE / 8 + 10; ++i) t.type("show 1\r");
    EXPECT_FALSE(t.ended);
}

TEST_F(CLISessionTest, LoginStatesAskForNameAndPassword) {
    // Set before the session is created, because cli_client_init chooses the login state by the
    // callbacks it finds.
    cli_set_auth_callback(&master, [](cli_def*, const char* user, const char* password) -> int {
        return std::string(user) == "admin" && std::string(password) == "secret" ? CLI_OK
                                                                                   : CLI_ERROR;
    });
    cli_set_destroy_session_callback(&master, destroySession);
    gDestroyed = 0;
    {
        // The destroy callback runs only for a session pointer that is not null, so the session
        // needs something to point to.
        int marker = 0;
        clitest::CLITestSession t(&master, &marker);
        EXPECT_EQ(t.cli.state->state, CLI_STATE_LOGIN);
        EXPECT_EQ(t.type("a"), "\r\nLogin\nUsername: a");
        t.type("dmin\r");
        EXPECT_EQ(t.cli.state->state, CLI_STATE_PASSWORD);
        // Nothing of the password is echoed: the output starts with the line breaks of the
        // refusal, and the login prompt follows.
        EXPECT_EQ(t.type("wrong\r"), "\r\n\r\nAccess denied\r\n\r\nLogin\nUsername: ");
        EXPECT_EQ(t.cli.state->state, CLI_STATE_LOGIN);
        t.type("admin\r");
        std::string typed = t.type("secret\r");
        EXPECT_EQ(typed.find("secret"), std::string::npos);  // passwords are not echoed
        EXPECT_EQ(t.cli.state->state, CLI_STATE_NORMAL);
        // The prompt carries the user name only after the login.
        EXPECT_NE(typed.find("admin@box> "), std::string::npos) << typed;
    }
    // The inner scope has ended the session, which must call the destroy callback exactly once.
    EXPECT_EQ(gDestroyed, 1);
    cli_set_auth_callback(&master, nullptr);
}

}  // namespace
