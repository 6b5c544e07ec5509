#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The telnet-style command-line engine: a tree of commands with unique
// prefixes, the parsing and running of command lines with their output
// filters, and the per-session line editor fed one received byte at a time.
// Plain functions over plain records; the engine writes to the session's
// stream or socket (or its write hook) and does no other input or output.
// Main thread only: a session belongs to the thread that feeds it.

struct cli_def;
struct cli_global;
struct cli_client_state;

// Results of callbacks and lookups.
enum {
    CLI_OK = 0,
    CLI_ERROR = -1,
    CLI_QUIT = -2,
    CLI_ERROR_ARG = -3,
};

// The line that ends the answer of a command that failed (CLI_ERROR or
// CLI_ERROR_ARG), unfiltered, so that a client reading the session can tell
// a failure from output.
const char CLI_ERROR_MARK[] = "% Command failed";

enum {
    PRIVILEGE_UNPRIVILEGED = 0,
    PRIVILEGE_PRIVILEGED = 15,
    MODE_ANY = -1,
    MODE_EXEC = 0,
    MODE_CONFIG = 1,
};

// Login states of a session.
enum {
    CLI_STATE_LOGIN = 0,
    CLI_STATE_PASSWORD = 1,
    CLI_STATE_NORMAL = 2,
    CLI_STATE_ENABLE_PASSWORD = 3,
    CLI_STATE_ENABLE = 4,
    CLI_STATE_FIRST_USER = 5,
    CLI_STATE_FIRST_PASSWORD = 6,
};

const int CLI_MAX_WORDS = 127;
const int CLI_MAX_COMPLETIONS = 128;
const int CLI_MAX_HISTORY = 256;
const int CLI_LINE_SIZE = 4096;  // holds at most CLI_LINE_SIZE - 1 characters
const int CLI_PRINTF_MAX = 1023;
// Bytes a session may send without completing a line (telnet commands and
// editing keys included) before it is cut off, so that a peer sending
// without end can't hold the loop.
const unsigned long CLI_MAX_BYTES_PER_LINE = 65536;

typedef int (*cli_callback)(cli_def* cli, const char* command, char** argv, int argc);
typedef int (*cli_filter_fn)(cli_def* cli, const char* line, void* data);

struct cli_command {
    std::string command;
    cli_callback callback = nullptr;
    unsigned unique_len = 1;
    std::string help;  // empty: none
    int privilege = PRIVILEGE_UNPRIVILEGED;
    int mode = MODE_EXEC;
    std::unique_ptr<cli_command> next;      // next sibling, in registration order
    std::unique_ptr<cli_command> children;  // first child
    cli_command* parent = nullptr;          // null at the top level
};

// One output filter of the running command; a null line asks it to finish
// and free its data.
struct cli_filter {
    cli_filter_fn filter = nullptr;
    void* data = nullptr;
    cli_filter* next = nullptr;
};

struct cli_global {
    std::unique_ptr<cli_command> commands;
    int (*session_callback)(cli_def*) = nullptr;
    void (*destroy_session_callback)(void*) = nullptr;
    int (*auth_callback)(cli_def*, const char* username, const char* password) = nullptr;
    int (*is_first_login_callback)(cli_def*) = nullptr;
    int (*create_first_user_callback)(cli_def*, const char* username,
                                      const char* password) = nullptr;
    int (*regular_callback)(cli_def*) = nullptr;
    int (*enable_callback)(cli_def*, const char* password) = nullptr;
    int (*hostname_callback)(cli_def*) = nullptr;
    std::string banner;
    std::string enable_password;
    std::string hostname;
    int (*print_callback)(cli_def*, const char* line) = nullptr;
    void* context = nullptr;
};

// Receives every byte a session writes, in place of its socket; the
// transport queues them. Returns 0, or -1 when the session must end.
typedef int (*cli_write_fn)(void* context, const char* data, size_t length);

struct cli_client_state {
    std::vector<std::string> history;  // oldest first, at most CLI_MAX_HISTORY
    int in_history = 0;
    bool showprompt = false;
    std::string promptchar;
    std::string modestring;
    int privilege = -1;
    int mode = -1;
    int state = CLI_STATE_LOGIN;
    int line_state = 0;  // 0 prepare, 1 collecting, 2 complete, 3 closed
    FILE* client = nullptr;
    int sockfd = 0;
    std::string commandname;
    std::string buffer;  // output being formatted
    void* session = nullptr;
    char cmd[CLI_LINE_SIZE] = {};
    std::string oldcmd;
    bool has_oldcmd = false;
    int telnet_state = 0;
    int esc_state = 0;
    int cursor = 0;
    int length = 0;
    std::string username;
    int lastchar = 0;
    char client_ip[40] = {};
    // The filters of the command this session runs now.
    cli_filter* filters = nullptr;
    // Bytes taken since the last complete line.
    unsigned long line_bytes = 0;
    cli_write_fn write_hook = nullptr;
    void* write_context = nullptr;
};

struct cli_def {
    cli_global* global = nullptr;       // shared by every session of an engine
    cli_client_state* state = nullptr;  // this session's own part
};

// ---- Set-up and registration ---------------------------------------------
int cli_global_init(cli_def* cli, void* context);
void cli_global_done(cli_def* cli);
cli_command* cli_register_command(cli_def* cli, cli_command* parent, const char* command,
                                  cli_callback callback, int privilege, int mode, const char* help);
int cli_unregister_command(cli_def* cli, const char* command);
void cli_unregister_all(cli_def* cli, cli_command* list);

void cli_set_auth_callback(cli_def* cli, int (*auth)(cli_def*, const char*, const char*));
void cli_set_session_callback(cli_def* cli, int (*callback)(cli_def*));
void cli_set_is_first_login_callback(cli_def* cli, int (*callback)(cli_def*));
void cli_set_create_first_user_callback(cli_def* cli,
                                        int (*callback)(cli_def*, const char*, const char*));
void cli_set_destroy_session_callback(cli_def* cli, void (*callback)(void*));
void cli_set_enable_callback(cli_def* cli, int (*callback)(cli_def*, const char*));
void cli_set_hostname_func(cli_def* cli, int (*callback)(cli_def*));
void cli_set_banner(cli_def* cli, const char* banner);
void cli_set_hostname(cli_def* cli, const char* hostname);
void cli_set_context(cli_def* cli, void* context);
void* cli_get_context(cli_def* cli);
void cli_regular(cli_def* cli, int (*callback)(cli_def*));
void cli_print_callback(cli_def* cli, int (*callback)(cli_def*, const char*));

int cli_set_privilege(cli_def* cli, int privilege);
int cli_set_configmode(cli_def* cli, int mode, const char* description);

// ---- Running --------------------------------------------------------------
int cli_run_command(cli_def* cli, const char* line);
// Splits line into at most max words (quotes dropped, "|" a word of its
// own); bars receives, when given, the indexes of the unquoted bars.
int cli_parse_line(const char* line, std::vector<std::string>& words, int max,
                   std::vector<int>* bars = nullptr);
const char* cli_command_name(cli_def* cli, cli_command* command);

// ---- Output ---------------------------------------------------------------
void cli_print(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cli_error(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
int cli_printf(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
// length < 0: up to the end of text.
void cli_puts(cli_def* cli, const char* text, int length);
// Writes data to the session's hook, stream or socket, a byte 255 twice
// on a telnet connection (hook or socket); -1 when the session can't take
// them.
int cli_write(cli_def* cli, const char* data, size_t length);
// The same, every byte as it is: telnet commands.
int cli_write_raw(cli_def* cli, const char* data, size_t length);

int cli_file(cli_def* cli, FILE* file, int privilege, int mode);

// ---- Sessions -------------------------------------------------------------
void cli_client_copy(cli_def* session, cli_def* master);
// Starts a session: telnet negotiation (with a socket or a hook), banner,
// session callback, login state. hook, when given, receives all output of
// the session from the first byte on.
int cli_client_init(cli_def* cli, int sockfd, FILE* client, void* session,
                    cli_write_fn hook = nullptr, void* hookContext = nullptr);
void cli_client_done(cli_def* cli);
void cli_set_client_ip(cli_def* cli, const char* ip);
void cli_closesocket(cli_def* cli);
void cli_set_promptchar(cli_def* cli, const char* promptchar);
void cli_set_modestring(cli_def* cli, const char* modestring);
void cli_reprompt(cli_def* cli);
void cli_prepare(cli_def* cli);
int cli_handle_event(cli_def* cli, unsigned char byte);
int cli_get_completions(cli_def* cli, std::vector<std::string>& completions, int max);
int cli_loop(cli_def* cli);
