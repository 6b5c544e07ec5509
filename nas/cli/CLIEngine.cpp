/*
 * Keeps a tree of commands and runs typed lines against it for one session. Commands are
 * registered under cli->global, which cli_global_init creates first, while privilege, mode,
 * filters and output targets live in cli->state. A line goes through cli_run_command, is split
 * into words and filter bars, walks the tree by abbreviation in findCommand, and ends in
 * runCallback, which sets up the line's filters around the callback. Text from cli_print passes
 * those filters line by line, cli_error skips them, and both normally leave through cli_write,
 * which escapes telnet data before cli_write_raw sends it.
 */
#include "nas/cli/CLIEngine.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/CallbackGuard.h"
#include "common/StringUtils.h"
#include "nas/cli/CLIFilters.h"

namespace {

// The test is one-sided: MODE_ANY on the command fits every session mode, but a session mode is
// compared only for equality.
bool modeFits(int commandMode, int sessionMode) {
    return commandMode == sessionMode || commandMode == MODE_ANY;
}

// Unique prefixes of every list of the tree. Every list is measured against
// all of its own siblings, so an abbreviation never selects one of two
// commands that both begin with it.
void buildShortest(cli_command* list) {
    for (cli_command* c = list; c; c = c->next.get()) {
        const std::string& name = c->command;
        // Tries ever longer prefixes until no rival shares one. With "help" and "history" both
        // registered, "h" is shared and "he" is not, so "help" gets 2.
        unsigned n = 1;
        for (; n <= name.size(); ++n) {
            bool shared = false;
            for (cli_command* p = list; p && !shared; p = p->next.get()) {
                if (p == c || p->privilege != c->privilege) continue;
                // Commands in two different fixed modes are no rivals, because no session mode
                // fits both. MODE_ANY on either side makes them rivals again.
                if (p->mode != c->mode && p->mode != MODE_ANY && c->mode != MODE_ANY) continue;
                shared = strncmp(p->command.c_str(), name.c_str(), n) == 0;
            }
            if (!shared) break;
        }
        // When a rival begins with the whole name, the loop runs out and n is the name's length
        // plus one. For "log" beside "logs" that is 4, so the lookup also compares the terminating
        // zero and only the full word "log" matches.
        c->unique_len = n;
        buildShortest(c->children.get());
    }
}

// ---- Built-in commands ------------------------------------------------------

void showHelp(cli_def* cli, cli_command* list) {
    // Children are visited even when their parent is not listed: "configure" has no callback and
    // gets no line, yet "configure terminal" does.
    for (cli_command* c = list; c; c = c->next.get()) {
        if (c->callback && cli->state->privilege >= c->privilege &&
            modeFits(c->mode, cli->state->mode))
            cli_error(cli, "  %-20s %s", cli_command_name(cli, c), c->help.c_str());
        showHelp(cli, c->children.get());
    }
}

int cmdHelp(cli_def* cli, const char*, char**, int) {
    cli_error(cli, "\nCommands available:");
    showHelp(cli, cli->global->commands.get());
    return CLI_OK;
}

int cmdLogout(cli_def* cli, const char*, char**, int) {
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    return CLI_QUIT;
}

// Leaves one level at a time: a mode above MODE_CONFIG falls back to MODE_CONFIG, MODE_CONFIG to
// MODE_EXEC, and in MODE_EXEC the session logs out.
int cmdExit(cli_def* cli, const char* command, char** argv, int argc) {
    if (cli->state->mode == MODE_EXEC) return cmdLogout(cli, command, argv, argc);
    cli_set_configmode(cli, cli->state->mode > MODE_CONFIG ? MODE_CONFIG : MODE_EXEC, nullptr);
    return CLI_OK;
}

int cmdHistory(cli_def* cli, const char*, char**, int) {
    cli_error(cli, "\nCommand history:");
    const std::vector<std::string>& history = cli->state->history;
    for (size_t i = 0; i < history.size(); ++i)
        cli_error(cli, "%3d. %s", static_cast<int>(i), history[i].c_str());
    return CLI_OK;
}

int cmdConfigureTerminal(cli_def* cli, const char*, char**, int) {
    cli_set_configmode(cli, MODE_CONFIG, nullptr);
    return CLI_OK;
}

// ---- Lookup -----------------------------------------------------------------

struct ParsedLine {
    std::vector<std::string> words;
    // Indexes into words of each unquoted "|". The bar itself is kept as a word, so "logs | a b |
    // c" gives six words and the bars 1 and 4.
    std::vector<int> bars;
};

// The pointers lead into the strings of words, so words must not change or go away while the
// result is in use. The closing null is not part of the argc passed to callbacks.
std::vector<char*> argvOf(std::vector<std::string>& words, size_t first, size_t end) {
    std::vector<char*> argv;
    for (size_t i = first; i < end; ++i)
        argv.push_back(&words[i][0]);
    argv.push_back(nullptr);
    return argv;
}

// Calls each filter a last time with a null line in place of text, then deletes its node. The list
// is detached from the session first, so anything a filter prints during that call does not run
// through the filters being taken down.
void freeFilters(cli_def* cli) {
    cli_filter* f = cli->state->filters;
    cli->state->filters = nullptr;
    while (f) {
        cli_filter* next = f->next;
        f->filter(cli, nullptr, f->data);
        delete f;
        f = next;
    }
}

// Lists the filters, or what may follow one, for a last filter word ending in "?".
void filterHelp(cli_def* cli, const std::vector<std::string>& words) {
    if (words.size() == 1) {
        for (const CLIFilterCmd& row : cliFilterCmds())
            cli_error(cli, "  %-20s %s", row.name, row.help);
        return;
    }
    // Tells the filters apart by the first letter of the name alone: one beginning with "c" is
    // shown as taking no word, the others as needing at least one before the line may end.
    bool isCount = words[0][0] == 'c';
    if (!isCount) cli_error(cli, "  WORD");
    if (words.size() > 2 || isCount) cli_error(cli, "  <cr>");
}

// Sets up the filters of the line; CLI_OK, or the result that ends the
// command (with its message written). helped: a "?" request was answered.
int setUpFilters(cli_def* cli, ParsedLine& line, bool& helped) {
    helped = false;
    cli_filter** tail = &cli->state->filters;
    for (size_t i = 0; i < line.bars.size(); ++i) {
        // A filter's words run from behind its bar to the next bar or the end of the line. With
        // bars 1 and 4 in six words, the first filter takes words 2 and 3 and the second takes
        // word 5. Two bars in a row, or a bar at the end, leave an empty range.
        size_t first = static_cast<size_t>(line.bars[i]) + 1;
        size_t end =
            i + 1 < line.bars.size() ? static_cast<size_t>(line.bars[i + 1]) : line.words.size();
        if (first >= end) {
            cli_error(cli, "Missing filter");
            return CLI_ERROR;
        }
        std::vector<std::string> words(line.words.begin() + first, line.words.begin() + end);
        const std::string& last = words.back();
        if (!last.empty() && last.back() == '?') {
            filterHelp(cli, words);
            helped = true;
            return CLI_OK;
        }
        // The filter joins the session's list only after cliFilterInit succeeds. On failure the
        // unique_ptr frees it, so freeFilters never calls a filter that was not set up; those
        // linked earlier stay for runCallback to release.
        std::unique_ptr<cli_filter> filter(new cli_filter());
        int rc = cliFilterInit(cli, words, filter.get());
        if (rc != CLI_OK) return rc;
        *tail = filter.release();
        // Appending at the tail keeps the filters in typed order, which is the order in which
        // printLines applies them.
        tail = &(*tail)->next;
    }
    return CLI_OK;
}

// Runs a command with its filters in place. Every path reaches freeFilters, also after a failed
// set-up or an answered "?", so no filter is left over for the next line's output.
int runCallback(cli_def* cli, cli_command* c, ParsedLine& line, size_t commandWords) {
    bool helped = false;
    int rc = setUpFilters(cli, line, helped);
    if (rc == CLI_OK && !helped) {
        // A copy is needed because cli_command_name returns the session's own buffer, which the
        // next call overwrites, possibly from within the callback.
        std::string name = cli_command_name(cli, c);
        // Arguments start at word 1 however deep the command lies in the tree. For "configure
        // terminal" the callback gets argc 1 with "terminal" as its first argument, spelled as
        // typed.
        std::vector<char*> argv = argvOf(line.words, 1, commandWords);
        int argc = static_cast<int>(commandWords) - 1;
        if (!guardCallback("CLI", name.c_str(),
                           [&] { rc = c->callback(cli, name.c_str(), argv.data(), argc); })) {
            cli_error(cli, "Internal error in \"%s\"", name.c_str());
            rc = CLI_ERROR;
        }
    }
    freeFilters(cli);
    return rc;
}

// Matches the word at start against one list of siblings and recurses into the children for the
// next word. CLI_ERROR_ARG from a deeper level means that the word was not taken there, which lets
// the caller try its own callback with it as an argument.
int findCommand(cli_def* cli, cli_command* list, ParsedLine& line, size_t start) {
    size_t commandWords = line.bars.empty() ? line.words.size() : static_cast<size_t>(line.bars[0]);
    cli_client_state* s = cli->state;
    const char* kind = list && list->parent ? "argument" : "command";
    if (start >= commandWords) {
        // Nothing but filters: there is no command to run.
        cli_error(cli, "Invalid %s \"%s\"", kind,
                  start < line.words.size() ? line.words[start].c_str() : "");
        return CLI_ERROR_ARG;
    }
    const std::string& word = line.words[start];
    size_t len = word.size();

    // The characters before the "?" select what is listed: "lo?" shows the commands beginning with
    // "lo", and a lone "?" compares zero characters and so fits every name. No callback runs.
    if (len > 0 && word[len - 1] == '?') {
        cli_command* parent = list ? list->parent : nullptr;
        if (parent && parent->callback)
            cli_error(cli, "%-20s %s", cli_command_name(cli, parent), parent->help.c_str());
        for (cli_command* c = list; c; c = c->next.get()) {
            if (strncasecmp(c->command.c_str(), word.c_str(), len - 1) == 0 &&
                (c->callback || c->children) && s->privilege >= c->privilege &&
                modeFits(c->mode, s->mode))
                cli_error(cli, "  %-20s %s", c->command.c_str(), c->help.c_str());
        }
        return CLI_OK;
    }

    cli_command* found = nullptr;
    cli_command* configFallback = nullptr;
    for (cli_command* c = list; c; c = c->next.get()) {
        if (s->privilege < c->privilege) continue;
        // The first comparison demands at least the unique prefix, the second that everything
        // typed agrees with the name. With a unique length of 2 for "help", "h" fails the first,
        // "hel" passes both and "helpx" fails the second.
        if (strncasecmp(c->command.c_str(), word.c_str(), c->unique_len) != 0) continue;
        if (strncasecmp(c->command.c_str(), word.c_str(), len) != 0) continue;
        if (modeFits(c->mode, s->mode)) {
            found = c;
            break;
        }
        // A command of MODE_CONFIG can be typed from a deeper mode without "exit". It is only
        // remembered here, since a later sibling that fits the current mode takes precedence; if
        // none does, the session is moved to MODE_CONFIG before the command runs.
        if (s->mode > MODE_CONFIG && c->mode == MODE_CONFIG) configFallback = c;
    }
    if (!found && configFallback) {
        cli_set_configmode(cli, MODE_CONFIG, nullptr);
        found = configFallback;
    }
    if (!found) {
        // Below the top level a miss is silent, because the parent may still accept the word as an
        // argument.
        if (start == 0) cli_error(cli, "Invalid %s \"%s\"", kind, word.c_str());
        return CLI_ERROR_ARG;
    }

    if (!found->children) {
        if (!found->callback) {
            cli_error(cli, "No callback for \"%s\"", cli_command_name(cli, found));
            return CLI_ERROR;
        }
    } else if (start == commandWords - 1) {
        if (!found->callback) {
            cli_error(cli, "Incomplete command");
            return CLI_ERROR;
        }
    } else {
        int rc = findCommand(cli, found->children.get(), line, start + 1);
        // Only an untaken word falls through to the parent's own callback. Without one the
        // parent's word is reported, so "configure foo" prints Invalid command "configure".
        if (rc != CLI_ERROR_ARG) return rc;
        if (!found->callback) {
            cli_error(cli, "Invalid %s \"%s\"", kind, word.c_str());
            return CLI_ERROR_ARG;
        }
    }
    return runCallback(cli, found, line, commandWords);
}

// Formats into the session's output buffer, then writes it line by line.
void printLines(cli_def* cli, bool filtered, const char* format, va_list args) {
    if (!cli || !cli->state) return;
    cli_client_state* s = cli->state;
    s->buffer = StringUtils::vformatString(0, format, args);
    // Splits at each line feed, and text after the last one counts as a line even when empty.
    // "\nCommand history:" therefore gives a blank line and then the heading, and a format ending
    // in a line feed gives an extra blank line.
    size_t pos = 0;
    for (;;) {
        size_t nl = s->buffer.find('\n', pos);
        std::string line =
            s->buffer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        bool print = true;
        // The first filter that does not return CLI_OK drops the line, and the filters behind it
        // never see it.
        for (cli_filter* f = filtered ? s->filters : nullptr; print && f; f = f->next)
            print = f->filter(cli, line.c_str(), f->data) == CLI_OK;
        if (print) {
            if (cli->global->print_callback) {
                cli->global->print_callback(cli, line.c_str());
            } else {
                line += "\r\n";
                cli_write(cli, line.data(), line.size());
            }
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    s->buffer.clear();
}

}  // namespace

// ---- Set-up and registration ---------------------------------------------------

int cli_global_init(cli_def* cli, void* context) {
    // The global part has to exist before the built-ins are added, since cli_register_command
    // returns null without it.
    cli->global = new cli_global();
    cli->global->context = context;
    cli_register_command(cli, nullptr, "help", cmdHelp, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Show available commands");
    cli_register_command(cli, nullptr, "logout", cmdLogout, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Disconnect");
    cli_register_command(cli, nullptr, "exit", cmdExit, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Exit from current mode");
    cli_register_command(cli, nullptr, "history", cmdHistory, PRIVILEGE_UNPRIVILEGED, MODE_ANY,
                         "Show a list of previously run commands");
    cli_command* configure =
        cli_register_command(cli, nullptr, "configure", nullptr, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                             "Enter configuration mode");
    cli_register_command(cli, configure, "terminal", cmdConfigureTerminal, PRIVILEGE_UNPRIVILEGED,
                         MODE_EXEC, "Configure from the terminal");
    return CLI_OK;
}

// Empties the tree before deleting the global part. The pointer is cleared, so a second call does
// nothing.
void cli_global_done(cli_def* cli) {
    if (!cli || !cli->global) return;
    cli_unregister_all(cli, nullptr);
    delete cli->global;
    cli->global = nullptr;
}

// Appends a command as the last child of parent, or at the top level when parent is null, so help
// lists commands in order of registration. The tree owns the result; the returned pointer serves
// as a parent for further calls and is valid until the command is unregistered.
cli_command* cli_register_command(cli_def* cli, cli_command* parent, const char* command,
                                  cli_callback callback, int privilege, int mode,
                                  const char* help) {
    if (!cli || !cli->global || !command) return nullptr;
    std::unique_ptr<cli_command> c(new cli_command());
    c->command = command;
    c->callback = callback;
    c->help = help ? help : "";
    c->privilege = privilege;
    c->mode = mode;
    c->parent = parent;
    cli_command* made = c.get();

    std::unique_ptr<cli_command>* slot = parent ? &parent->children : &cli->global->commands;
    while (*slot)
        slot = &(*slot)->next;
    *slot = std::move(c);
    // One new name can lengthen the unique prefixes of its siblings, so they are all worked out
    // again.
    buildShortest(cli->global->commands.get());
    return made;
}

// Looks at top-level commands only and wants the exact name, without abbreviation or change of
// case. The children go with their parent.
int cli_unregister_command(cli_def* cli, const char* command) {
    if (!cli || !cli->global || !command) return CLI_ERROR;
    for (std::unique_ptr<cli_command>* slot = &cli->global->commands; *slot;
         slot = &(*slot)->next) {
        if (strcmp((*slot)->command.c_str(), command) == 0) {
            // The node is taken out of the list and its next handed on before it is destroyed;
            // otherwise its end would take all later siblings along.
            std::unique_ptr<cli_command> gone = std::move(*slot);
            *slot = std::move(gone->next);
            buildShortest(cli->global->commands.get());
            return CLI_OK;
        }
    }
    return CLI_ERROR;
}

// A null list or the head of the top level empties the whole tree. Any other command keeps its own
// place and loses just its children.
void cli_unregister_all(cli_def* cli, cli_command* list) {
    if (!cli || !cli->global) return;
    if (!list || list == cli->global->commands.get()) {
        // Siblings are unlinked one by one, so a long list never recurses deeply.
        while (cli->global->commands)
            cli->global->commands = std::move(cli->global->commands->next);
        return;
    }
    while (list->children)
        list->children = std::move(list->children->next);
}

// Like the setters that follow, this writes through cli->global without a check, so
// cli_global_init must have run.
void cli_set_auth_callback(cli_def* cli, int (*auth)(cli_def*, const char*, const char*)) {
    cli->global->auth_callback = auth;
}
void cli_set_session_callback(cli_def* cli, int (*callback)(cli_def*)) {
    cli->global->session_callback = callback;
}
void cli_set_is_first_login_callback(cli_def* cli, int (*callback)(cli_def*)) {
    cli->global->is_first_login_callback = callback;
}
void cli_set_create_first_user_callback(cli_def* cli,
                                        int (*callback)(cli_def*, const char*, const char*)) {
    cli->global->create_first_user_callback = callback;
}
void cli_set_destroy_session_callback(cli_def* cli, void (*callback)(void*)) {
    cli->global->destroy_session_callback = callback;
}
void cli_set_enable_callback(cli_def* cli, int (*callback)(cli_def*, const char*)) {
    cli->global->enable_callback = callback;
}
void cli_set_hostname_func(cli_def* cli, int (*callback)(cli_def*)) {
    cli->global->hostname_callback = callback;
}
void cli_set_banner(cli_def* cli, const char* banner) {
    cli->global->banner = banner ? banner : "";
}
void cli_set_hostname(cli_def* cli, const char* hostname) {
    cli->global->hostname = hostname ? hostname : "";
}
void cli_set_context(cli_def* cli, void* context) { cli->global->context = context; }
void* cli_get_context(cli_def* cli) { return cli && cli->global ? cli->global->context : nullptr; }
void cli_regular(cli_def* cli, int (*callback)(cli_def*)) {
    cli->global->regular_callback = callback;
}
void cli_print_callback(cli_def* cli, int (*callback)(cli_def*, const char*)) {
    cli->global->print_callback = callback;
}

// Returns the old privilege so that a caller can restore it, as cli_file does. The prompt
// character follows each change.
int cli_set_privilege(cli_def* cli, int privilege) {
    cli_client_state* s = cli->state;
    int old = s->privilege;
    if (old != privilege) {
        s->privilege = privilege;
        s->promptchar = privilege == PRIVILEGE_PRIVILEGED ? "# " : "> ";
    }
    return old;
}

// Returns the old mode. The prompt text is rebuilt only when the mode changes, so a new
// description for the current mode has no effect. A description "eth0" gives "(config-eth0)", and
// anything beyond 63 characters is cut off.
int cli_set_configmode(cli_def* cli, int mode, const char* description) {
    cli_client_state* s = cli->state;
    int old = s->mode;
    if (old != mode) {
        s->mode = mode;
        if (mode == MODE_EXEC)
            s->modestring.clear();
        else if (description && *description)
            s->modestring = "(config-" + std::string(description).substr(0, 63) + ")";
        else
            s->modestring = "(config)";
    }
    return old;
}

// ---- Running ----------------------------------------------------------------------

int cli_parse_line(const char* line, std::vector<std::string>& words, int max,
                   std::vector<int>* bars) {
    // Splits at white space, bars and quotes, and stops after max words, ignoring the rest of the
    // line. Both outputs are cleared first, so a null line leaves them empty.
    words.clear();
    if (bars) bars->clear();
    if (!line) return 0;
    const char* p = line;
    while (*p && static_cast<int>(words.size()) < max) {
        if (isspace(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        if (*p == '|') {
            if (bars) bars->push_back(static_cast<int>(words.size()));
            words.push_back("|");
            ++p;
            continue;
        }
        // Quoted text is a word of its own, with spaces and bars kept and the quotes removed; an
        // empty pair gives an empty word. Quotes also end the word before them, so a"b c"d yields
        // the three words a, b c and d. An unclosed quote reaches to the end of the line.
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            const char* end = strchr(p, quote);
            if (!end) end = p + strlen(p);
            words.emplace_back(p, end);
            p = *end ? end + 1 : end;
            continue;
        }
        const char* start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)) && *p != '|' && *p != '"' &&
               *p != '\'')
            ++p;
        words.emplace_back(start, p);
    }
    return static_cast<int>(words.size());
}

int cli_run_command(cli_def* cli, const char* command) {
    if (!command) return CLI_OK;
    while (isspace(static_cast<unsigned char>(*command)))
        ++command;
    if (!*command) return CLI_OK;
    ParsedLine line;
    if (cli_parse_line(command, line.words, CLI_MAX_WORDS, &line.bars) == 0) return CLI_OK;
    int rc = findCommand(cli, cli->global->commands.get(), line, 0);
    // Both kinds of error are marked in the output but reported to the caller as CLI_OK. Only
    // CLI_QUIT gets through, so a failed command does not end the session.
    if (rc == CLI_ERROR || rc == CLI_ERROR_ARG) cli_error(cli, "%s", CLI_ERROR_MARK);
    return rc == CLI_QUIT ? CLI_QUIT : CLI_OK;
}

// Joins the names from the root down, with a space after each, so the result ends in a space, as
// in "configure terminal ". The returned text is overwritten by the next call.
const char* cli_command_name(cli_def* cli, cli_command* command) {
    std::string name;
    for (cli_command* c = command; c; c = c->parent)
        name = c->command + " " + name;
    if (!cli->state) {
        static std::string masterName;
        masterName = name;
        return masterName.c_str();
    }
    cli->state->commandname = name;
    return cli->state->commandname.c_str();
}

// ---- Output -----------------------------------------------------------------------

int cli_write(cli_def* cli, const char* data, size_t length) {
    if (!cli || !cli->state || length == 0) return 0;
    cli_client_state* s = cli->state;
    // On a telnet connection the byte 255 starts a command of the stream:
    // as data it goes twice, or the peer takes it and the byte after it
    // for a command and shows neither.
    const bool telnet = s->write_hook || (!s->client && s->sockfd > 0);
    // The hook and the bare socket count as telnet, a FILE client does not. The bytes 41 FF 42
    // (hex) go out as 41 FF FF 42.
    if (telnet && memchr(data, 0xFF, length)) {
        std::string doubled;
        doubled.reserve(length + 8);
        for (size_t i = 0; i < length; ++i) {
            doubled += data[i];
            if (static_cast<unsigned char>(data[i]) == 0xFF) doubled += data[i];
        }
        return cli_write_raw(cli, doubled.data(), doubled.size());
    }
    return cli_write_raw(cli, data, length);
}

// Sends bytes unchanged to the first target that is set: the hook, the FILE client, then the
// socket. Without a target the data is dropped and 0 returned, as on success.
int cli_write_raw(cli_def* cli, const char* data, size_t length) {
    if (!cli || !cli->state || length == 0) return 0;
    cli_client_state* s = cli->state;
    if (s->write_hook) return s->write_hook(s->write_context, data, length);
    if (s->client) return fwrite(data, 1, length, s->client) == length ? 0 : -1;
    if (s->sockfd <= 0) return 0;
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default
        // would end the process. A short send continues with the remainder; on -1 part of the data
        // may already have gone out.
        ssize_t n = send(s->sockfd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

void cli_print(cli_def* cli, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLines(cli, true, format, args);
    va_end(args);
}

void cli_error(cli_def* cli, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLines(cli, false, format, args);
    va_end(args);
}

// Writes the text as it is, past the filters and with no line end added. The result is the length
// of the formatted text, not proof that it was sent, and 0 when the session has no target.
int cli_printf(cli_def* cli, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringUtils::vformatString(CLI_PRINTF_MAX, format, args);
    va_end(args);
    if (!cli || !cli->state ||
        (!cli->state->client && cli->state->sockfd <= 0 && !cli->state->write_hook))
        return 0;
    cli_write(cli, text.data(), text.size());
    return static_cast<int>(text.size());
}

void cli_puts(cli_def* cli, const char* text, int length) {
    if (!text) return;
    // A negative length means up to the terminating zero; an explicit one can include zero bytes.
    cli_write(cli, text, length < 0 ? strlen(text) : static_cast<size_t>(length));
}

// Runs the lines of a file in the given privilege and mode and puts the session's own back
// afterwards. A failing line does not stop the file, and a quit or logout in it ends only the
// file, since the result is CLI_OK either way.
int cli_file(cli_def* cli, FILE* file, int privilege, int mode) {
    int oldPrivilege = cli_set_privilege(cli, privilege);
    int oldMode = cli_set_configmode(cli, mode, nullptr);
    char buf[CLI_LINE_SIZE];
    while (fgets(buf, sizeof(buf), file)) {
        // A "#" starts a comment anywhere in the line, even inside quotes, because it is cut
        // before the line is split into words.
        if (char* hash = strchr(buf, '#')) *hash = 0;
        std::string line = StringUtils::trimSpaces(buf);
        if (line.empty()) continue;
        if (strcasecmp(line.c_str(), "quit") == 0 || cli_run_command(cli, line.c_str()) == CLI_QUIT)
            break;
    }
    cli_set_privilege(cli, oldPrivilege);
    cli_set_configmode(cli, oldMode, nullptr);
    return CLI_OK;
}
