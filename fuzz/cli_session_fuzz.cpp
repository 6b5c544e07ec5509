// Client bytes of a command-line session: telnet negotiation, escape
// sequences, editing keys and command lines with filters, fed one byte at
// a time as the TCP transport feeds them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nas/cli/CLIEngine.h"

namespace {

int cmdPrint(cli_def* cli, const char* command, char** argv, int argc) {
    cli_print(cli, "%s", command);
    // Each argument goes out twice in one call with a line break between, so a single cli_print
    // carries at least two lines. Typed text is passed as an argument, not as the format.
    for (int i = 0; i < argc; ++i)
        cli_print(cli, "%s\n%s", argv[i], argv[i]);
    // Three or more arguments fail the command, so input alone can reach both results.
    return argc > 2 ? CLI_ERROR : CLI_OK;
}

// out is the string given to cli_client_init.
int sink(void* out, const char* data, size_t length) {
    static_cast<std::string*>(out)->append(data, length);
    return 0;
}

// The names overlap on purpose of matching: "show" is also the start of "showall". "dbg" has no
// callback and serves as parent of "level" and "refs", while "setup" is registered for MODE_CONFIG
// alone.
struct Engine {
    Engine() {
        cli_global_init(&master, nullptr);
        cli_set_banner(&master, "ZYLOR CLI");
        cli_register_command(&master, nullptr, "show", cmdPrint, 0, MODE_EXEC, "Show");
        cli_register_command(&master, nullptr, "showall", cmdPrint, 0, MODE_EXEC, nullptr);
        cli_command* dbg =
            cli_register_command(&master, nullptr, "dbg", nullptr, 0, MODE_EXEC, "Debug");
        cli_register_command(&master, dbg, "level", cmdPrint, 0, MODE_EXEC, "set dbg level");
        cli_register_command(&master, dbg, "refs", cmdPrint, 0, MODE_EXEC, nullptr);
        cli_register_command(&master, nullptr, "setup", cmdPrint, 0, MODE_CONFIG, nullptr);
    }
    cli_def master;
};

void checkLine(const cli_client_state* s) {
    // The bounds come first, so cmd is indexed only with a length in range. A cursor equal to
    // length is valid: it stands after the last character.
    if (s->length < 0 || s->length >= CLI_LINE_SIZE || s->cursor < 0 || s->cursor > s->length ||
        s->cmd[s->length] != 0 || static_cast<int>(s->history.size()) > CLI_MAX_HISTORY)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Registered once per process; each input works on its own client copy.
    static Engine engine;
    std::string out;
    cli_def cli;
    cli_client_copy(&cli, &engine.master);
    cli_client_init(&cli, 0, nullptr, nullptr, sink, &out);
    for (size_t i = 0; i < size; ++i) {
        cli_prepare(&cli);
        if (cli_handle_event(&cli, data[i]) == CLI_QUIT) {
            // The transport would close; the rest goes to a new session.
            cli_client_done(&cli);
            cli_client_copy(&cli, &engine.master);
            cli_client_init(&cli, 0, nullptr, nullptr, sink, &out);
            continue;
        }
        cli_prepare(&cli);
        checkLine(cli.state);
        // Past 1 MiB (1048576 bytes) the output is dropped; the string object stays, since sink
        // still appends to it.
        if (out.size() > (1u << 20)) out.clear();
    }
    cli_client_done(&cli);
    return 0;
}
