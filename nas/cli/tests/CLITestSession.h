#pragma once

// A command-line session driven in memory: bytes in, collected output out.

#include <string>

#include "nas/cli/CLIEngine.h"

namespace clitest {

class CLITestSession {
public:
    // session: the engine's per-session pointer, handed to the
    // destroy-session callback at the end.
    explicit CLITestSession(cli_def* master, void* session = nullptr) {
        cli_client_copy(&cli, master);
        cli_client_init(&cli, 0, nullptr, session, &CLITestSession::collect, this);
    }
    ~CLITestSession() { cli_client_done(&cli); }
    CLITestSession(const CLITestSession&) = delete;
    CLITestSession& operator=(const CLITestSession&) = delete;

    // Feeds bytes as the transport does; what the session wrote meanwhile.
    // Bytes after the end of the session are not fed.
    std::string type(const std::string& bytes) {
        out.clear();
        for (char c : bytes) {
            if (ended) break;
            cli_prepare(&cli);
            if (cli_handle_event(&cli, static_cast<unsigned char>(c)) == CLI_QUIT)
                ended = true;
            else
                cli_prepare(&cli);
        }
        return out;
    }

    // Runs line straight through the interpreter: its answer alone.
    std::string answer(const std::string& line, int* rc = nullptr) {
        out.clear();
        int result = cli_run_command(&cli, line.c_str());
        if (rc) *rc = result;
        return out;
    }

    std::string line() const {
        return std::string(cli.state->cmd, static_cast<size_t>(cli.state->length));
    }

    cli_def cli;
    std::string out;
    bool ended = false;

private:
    static int collect(void* self, const char* data, size_t length) {
        static_cast<CLITestSession*>(self)->out.append(data, length);
        return 0;
    }
};

}  // namespace clitest
