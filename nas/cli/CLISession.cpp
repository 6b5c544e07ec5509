// The session half of the command-line engine: start and end of a session,
// telnet and escape sequences, the line editor, history, completion, the
// prompt and the login states.

#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/CallbackGuard.h"
#include "nas/cli/CLIEngine.h"
#include "nas/cli/CLIFilters.h"

namespace {

const unsigned char kIAC = 255;
// WILL, WONT, DO and DONT have the consecutive codes 251 to 254, so these two bound the commands
// that carry an option byte.
const unsigned char kWill = 251;
const unsigned char kDont = 254;
const char kBell = 7;

// Control keys arrive as their letter's code minus 64 (Ctrl-W: 87 - 64 = 23), so input bytes are
// compared with these directly. escapeFilter rewrites cursor keys into them.
enum Key {
    CTRL_A = 1,
    CTRL_B = 2,
    CTRL_C = 3,
    CTRL_D = 4,
    CTRL_E = 5,
    CTRL_F = 6,
    KEY_BS = 8,
    KEY_TAB = 9,
    KEY_LF = 10,
    CTRL_K = 11,
    CTRL_L = 12,
    KEY_CR = 13,
    CTRL_N = 14,
    CTRL_P = 16,
    CTRL_U = 21,
    CTRL_W = 23,
    CTRL_Z = 26,
    KEY_ESC = 27,
    KEY_DEL = 127,
};

void put(cli_def* cli, const char* text) { cli_write(cli, text, strlen(text)); }
void put(cli_def* cli, const std::string& text) { cli_write(cli, text.data(), text.size()); }
// A count of zero writes nothing, so callers can pass length - cursor without checking for a
// cursor at the end.
void putRepeated(cli_def* cli, char c, int count) {
    if (count > 0) put(cli, std::string(static_cast<size_t>(count), c));
}

// The states whose input must not appear on the terminal. Editing keys still change the buffer
// there, but echo, completion, history and "?" help are off.
bool passwordState(const cli_client_state* s) {
    return s->state == CLI_STATE_PASSWORD || s->state == CLI_STATE_ENABLE_PASSWORD ||
           s->state == CLI_STATE_FIRST_PASSWORD;
}

// Writes the user name with an @, the host name, the mode string and the prompt character, leaving
// out a part that is empty. A hostname callback prints the name itself and goes before the stored
// host name.
void showPrompt(cli_def* cli) {
    cli_client_state* s = cli->state;
    if (!s->username.empty()) cli_printf(cli, "%s@", s->username.c_str());
    if (cli->global->hostname_callback)
        guardCallback("CLI", "hostname", [cli] { cli->global->hostname_callback(cli); });
    else if (!cli->global->hostname.empty())
        put(cli, cli->global->hostname);
    if (!s->modestring.empty()) put(cli, s->modestring);
    put(cli, s->promptchar);
}

// Telnet commands from the peer: taken (true) or data.
bool telnetFilter(cli_client_state* s, unsigned char& c) {
    // telnet_state is 0 outside a command, 1 after IAC, and 251 to 254 while the option byte is
    // awaited. FF FD 01 is thus taken whole: FF sets 1, FD sets 253 and 01 sets 0 again.
    if (s->telnet_state == 0) {
        if (c != kIAC) return false;
        s->telnet_state = 1;
        return true;
    }
    if (c >= kWill && c <= kDont) {
        s->telnet_state = c;
        return true;
    }
    s->telnet_state = 0;
    return c != kIAC;  // IAC IAC is one data byte 255
}

// Cursor keys of ANSI and PC terminals become the editing keys; taken
// (true) when the byte is part of a sequence that yields no key yet.
bool escapeFilter(cli_client_state* s, unsigned char& c) {
    // esc_state is 0 outside a sequence, 1 after Esc, 91 after Esc [ and 224 after 0xE0. The final
    // byte is rewritten in place and passed on as a key, so Esc [ A goes on as CTRL_P. An unknown
    // one becomes 0, which keyHandler ignores.
    switch (s->esc_state) {
    case 0:
        if (c == KEY_ESC) {
            s->esc_state = 1;
            return true;
        }
        if (c == 0xE0) {
            s->esc_state = 224;
            return true;
        }
        return false;
    case 1: s->esc_state = c == '[' ? 91 : 0; return true;
    case 91:
        s->esc_state = 0;
        switch (c) {
        case 'A': c = CTRL_P; break;
        case 'B': c = CTRL_N; break;
        case 'C': c = CTRL_F; break;
        case 'D': c = CTRL_B; break;
        default: c = 0;
        }
        return false;
    default:  // after 0xE0
        s->esc_state = 0;
        switch (c) {
        case 'G': c = CTRL_A; break;
        case 'H':
        case 'I': c = CTRL_P; break;
        case 'K': c = CTRL_B; break;
        case 'M': c = CTRL_F; break;
        case 'O': c = CTRL_E; break;
        case 'P':
        case 'Q': c = CTRL_N; break;
        case 'S': c = KEY_BS; break;
        default: c = 0;
        }
        return false;
    }
}

// Deletes the character before the cursor, on the terminal too unless the
// state hides input.
void deleteBack(cli_def* cli) {
    // The caller makes sure that the cursor is above 0.
    cli_client_state* s = cli->state;
    bool show = !passwordState(s);
    --s->cursor;
    // With "shxw" and the cursor at 3, the cursor becomes 2 and rest 1: the w moves left and the
    // length drops to 3. The terminal gets a backspace, "w " and two backspaces, the blank wiping
    // the old last character.
    int rest = s->length - s->cursor - 1;
    memmove(s->cmd + s->cursor, s->cmd + s->cursor + 1, static_cast<size_t>(rest));
    --s->length;
    s->cmd[s->length] = 0;
    if (!show) return;
    if (rest == 0) {
        put(cli, "\b \b");
        return;
    }
    put(cli, "\b");
    put(cli, std::string(s->cmd + s->cursor, static_cast<size_t>(rest)) + " ");
    putRepeated(cli, '\b', rest + 1);
}

// Erases the line on the terminal (the buffer is left alone).
void eraseShownLine(cli_def* cli) {
    // Blanks over the rest bring the terminal's cursor to the end of the line, so that length
    // backspaces land on its first character. Call this before length and cursor change, since
    // both describe what is on the screen.
    cli_client_state* s = cli->state;
    putRepeated(cli, ' ', s->length - s->cursor);
    putRepeated(cli, '\b', s->length);
    putRepeated(cli, ' ', s->length);
    putRepeated(cli, '\b', s->length);
}

void clearLine(cli_client_state* s) {
    s->length = s->cursor = 0;
    s->cmd[0] = 0;
}

void setLine(cli_client_state* s, const std::string& text) {
    // Longer text is cut, leaving one byte for the closing 0.
    size_t n = std::min(text.size(), static_cast<size_t>(CLI_LINE_SIZE - 1));
    memcpy(s->cmd, text.data(), n);
    s->cmd[n] = 0;
    s->length = s->cursor = static_cast<int>(n);
}

void addHistory(cli_client_state* s, const char* line) {
    std::vector<std::string>& h = s->history;
    // Only the newest entry is compared, ignoring case. A line repeated after a different one is
    // stored again.
    if (!h.empty() && strcasecmp(h.back().c_str(), line) == 0) return;
    if (static_cast<int>(h.size()) >= CLI_MAX_HISTORY) h.erase(h.begin());
    h.push_back(line);
}

void historyKey(cli_def* cli, int key) {
    cli_client_state* s = cli->state;
    // in_history is 0 when a line starts, so the first step back gives -1 and wraps to the newest
    // entry: with three entries ^P visits 2, 1, 0 and then 2 again. With no entries the range
    // check below leaves the line alone.
    int used = static_cast<int>(s->history.size());
    if (key == CTRL_P) {
        if (--s->in_history < 0) s->in_history = used - 1;
    } else {
        if (++s->in_history >= used) s->in_history = 0;
    }
    if (s->in_history < 0 || s->in_history >= used) return;
    eraseShownLine(cli);
    setLine(s, s->history[static_cast<size_t>(s->in_history)]);
    put(cli, std::string(s->cmd, static_cast<size_t>(s->length)));
}

void completeKey(cli_def* cli) {
    cli_client_state* s = cli->state;
    if (s->length == 0) {
        cli_write(cli, &kBell, 1);
        return;
    }
    // Completes only at the end of the line, since the replacement below runs up to it.
    if (s->cursor != s->length) return;
    std::vector<std::string> found;
    int n = cli_get_completions(cli, found, CLI_MAX_COMPLETIONS);
    if (n == 0) {
        cli_write(cli, &kBell, 1);
        return;
    }
    if (n == 1) {
        // The match replaces the typed word, which reaches back to a blank or a bar. For "dbg l"
        // start is 4, so one backspace goes out and "level " overwrites the l. Rewriting the word
        // also gives it the command's own case, as matching ignores case.
        int start = s->length;
        while (start > 0 && s->cmd[start - 1] != ' ' && s->cmd[start - 1] != '|')
            --start;
        putRepeated(cli, '\b', s->length - start);
        std::string add = found[0] + " ";
        size_t room = static_cast<size_t>(CLI_LINE_SIZE - 1 - start);
        // Cut to the room left, so that the closing 0 still fits.
        if (add.size() > room) add.resize(room);
        memcpy(s->cmd + start, add.data(), add.size());
        s->length = s->cursor = start + static_cast<int>(add.size());
        s->cmd[s->length] = 0;
        put(cli, add);
        return;
    }
    // The first Tab only rings the bell; a second one right after it lists the matches. keyHandler
    // sets lastchar after this call, so here it still tells of the key before.
    if (s->lastchar != KEY_TAB) {
        cli_write(cli, &kBell, 1);
        return;
    }
    put(cli, "\r\n");
    for (int i = 0; i < n; ++i) {
        put(cli, found[static_cast<size_t>(i)] + " ");
        put(cli, i % 4 == 3 ? "\r\n" : "     ");
    }
    if (n % 4 != 3) put(cli, "\r\n");
    s->showprompt = true;
}

// A character of the line, appended or inserted at the cursor.
void characterKey(cli_def* cli, unsigned char c) {
    cli_client_state* s = cli->state;
    bool show = !passwordState(s);
    s->has_oldcmd = false;
    s->oldcmd.clear();
    if (s->cursor == s->length) {
        if (s->length >= CLI_LINE_SIZE - 1) {
            cli_write(cli, &kBell, 1);
            return;
        }
        s->cmd[s->length++] = static_cast<char>(c);
        s->cmd[s->length] = 0;
        s->cursor = s->length;
        // Only a "?" typed at the end of a shown line asks for help. Inside the line or in a
        // password it is an ordinary character.
        if (show && c == '?') {
            // A help request: the line runs, then comes back without the "?".
            put(cli, "\r\n");
            // cli_prepare puts this back as the next line. For "dbg l?" the buffer runs with its
            // "?", and "dbg l" is saved.
            s->oldcmd.assign(s->cmd, static_cast<size_t>(s->length - 1));
            s->has_oldcmd = true;
            s->line_state = 2;
        } else if (show) {
            char ch = static_cast<char>(c);
            cli_write(cli, &ch, 1);
        }
    } else {
        // A full line, CLI_LINE_SIZE - 1 long, loses its last character first and is full again
        // after the insertion, so the move below stays within the buffer.
        if (s->length >= CLI_LINE_SIZE - 2) s->cmd[--s->length] = 0;
        memmove(s->cmd + s->cursor + 1, s->cmd + s->cursor,
                static_cast<size_t>(s->length - s->cursor));
        s->cmd[s->cursor] = static_cast<char>(c);
        s->cmd[++s->length] = 0;
        if (show) {
            // Writes the new character and the rest, steps back over all of it and writes the new
            // character again, which leaves the terminal's cursor right behind it.
            put(cli, std::string(s->cmd + s->cursor, static_cast<size_t>(s->length - s->cursor)));
            putRepeated(cli, '\b', s->length - s->cursor);
            char ch = static_cast<char>(c);
            cli_write(cli, &ch, 1);
        }
        ++s->cursor;
    }
    s->lastchar = c;
}

void keyHandler(cli_def* cli, unsigned char c) {
    cli_client_state* s = cli->state;
    bool show = !passwordState(s);
    // Another key between two Tabs breaks the pair. 0 and line feed don't count, as a terminal may
    // send either after the carriage return, which alone ends the line.
    if (c != KEY_TAB && c != 0 && c != KEY_LF) s->lastchar = 0;
    switch (c) {
    case 0:
    case KEY_LF: return;
    case KEY_CR:
        if (show) put(cli, "\r\n");
        // Only marks the line as complete; cli_handle_event then hands it to lineHandler.
        s->line_state = 2;
        return;
    case CTRL_C: cli_write(cli, &kBell, 1); return;
    case KEY_BS:
    case KEY_DEL:
        if (s->length == 0 || s->cursor == 0)
            cli_write(cli, &kBell, 1);
        else
            deleteBack(cli);
        return;
    case CTRL_W:
        // Blanks before the cursor go first, then the word before them, so "show  abc  " becomes
        // "show  ". Text after the cursor stays.
        while (s->cursor > 0 && s->cmd[s->cursor - 1] == ' ')
            deleteBack(cli);
        while (s->cursor > 0 && s->cmd[s->cursor - 1] != ' ')
            deleteBack(cli);
        return;
    case CTRL_L:
        if (!show) return;
        put(cli, "\r\n");
        showPrompt(cli);
        put(cli, std::string(s->cmd, static_cast<size_t>(s->length)));
        putRepeated(cli, '\b', s->length - s->cursor);
        return;
    case CTRL_U:
        // Erasing comes first because it reads the length and cursor that clearLine resets.
        if (show) eraseShownLine(cli);
        clearLine(s);
        return;
    case CTRL_K:
        if (show) {
            putRepeated(cli, ' ', s->length - s->cursor);
            putRepeated(cli, '\b', s->length - s->cursor);
        }
        s->length = s->cursor;
        s->cmd[s->length] = 0;
        return;
    case CTRL_D:
        // In a password Ctrl-D ends the line as a carriage return does. On an empty shown line it
        // stands for a typed quit, and in a line with text it does nothing.
        if (!show) {
            s->line_state = 2;
        } else if (s->length == 0) {
            setLine(s, "quit");
            put(cli, "quit\r\n");
            s->line_state = 2;
        }
        return;
    case CTRL_Z:
        // In exec mode there is nothing to leave, so the line stays. In another mode it is dropped
        // before the return to exec mode.
        if (s->mode == MODE_EXEC) return;
        if (show) eraseShownLine(cli);
        clearLine(s);
        cli_set_configmode(cli, MODE_EXEC, nullptr);
        cli_reprompt(cli);
        return;
    case KEY_TAB:
        if (!show) return;
        completeKey(cli);
        s->lastchar = KEY_TAB;
        return;
    case CTRL_P:
    case CTRL_N:
        if (show) historyKey(cli, c);
        return;
    case CTRL_B:
        if (s->cursor > 0) {
            --s->cursor;
            if (show) put(cli, "\b");
        }
        return;
    case CTRL_F:
        if (s->cursor < s->length) {
            // Writing the character under the cursor is what moves the terminal's cursor to the
            // right.
            if (show) cli_write(cli, s->cmd + s->cursor, 1);
            ++s->cursor;
        }
        return;
    case CTRL_A:
        s->cursor = 0;
        if (show) {
            // A carriage return and the prompt written anew put the terminal's cursor on the first
            // character of the line.
            put(cli, "\r");
            showPrompt(cli);
        }
        return;
    case CTRL_E:
        if (s->cursor < s->length) {
            if (show)
                put(cli,
                    std::string(s->cmd + s->cursor, static_cast<size_t>(s->length - s->cursor)));
            s->cursor = s->length;
        }
        return;
    default: characterKey(cli, c);
    }
}

// A complete line in the session's login state; CLI_QUIT ends the session.
int lineHandler(cli_def* cli) {
    cli_client_state* s = cli->state;
    cli_global* g = cli->global;
    const char* line = s->cmd;
    // Checked before the state, so quit in either case also ends the session at a name or password
    // prompt, and can't serve as a user name.
    if (strcasecmp(line, "quit") == 0) return CLI_QUIT;
    switch (s->state) {
    case CLI_STATE_LOGIN:
    case CLI_STATE_FIRST_USER:
        if (!*line) return CLI_OK;
        s->username = line;
        s->state = s->state == CLI_STATE_LOGIN ? CLI_STATE_PASSWORD : CLI_STATE_FIRST_PASSWORD;
        break;
    case CLI_STATE_PASSWORD:
        // CLI_OK accepts the password; with no callback set it is denied. A refusal forgets the
        // name and goes back to asking for it.
        if (g->auth_callback && g->auth_callback(cli, s->username.c_str(), line) == CLI_OK) {
            // The carriage return after a password is not echoed, so the line is ended here.
            cli_error(cli, "%s", "");
            s->state = CLI_STATE_NORMAL;
        } else {
            cli_error(cli, "\n\nAccess denied");
            s->username.clear();
            s->state = CLI_STATE_LOGIN;
        }
        break;
    case CLI_STATE_ENABLE_PASSWORD:
        // Unlike the login callback, this one accepts with a nonzero result. A refusal returns to
        // the normal state and leaves the privilege as it was.
        if (g->enable_callback && g->enable_callback(cli, line)) {
            s->state = CLI_STATE_ENABLE;
            cli_set_privilege(cli, PRIVILEGE_PRIVILEGED);
        } else {
            cli_error(cli, "\n\nAccess denied");
            s->state = CLI_STATE_NORMAL;
        }
        break;
    case CLI_STATE_FIRST_PASSWORD:
        if (!g->create_first_user_callback) break;
        // 0 means the user was created, and the session must still log in. Another result asks for
        // a name again.
        s->state = g->create_first_user_callback(cli, s->username.c_str(), line) == 0
                       ? CLI_STATE_LOGIN
                       : CLI_STATE_FIRST_USER;
        break;
    default: {
        if (!*line) return CLI_OK;
        size_t len = strlen(line);
        if (line[len - 1] != '?' && strcasecmp(line, "history") != 0) addHistory(s, line);
        // The command may print or end the line state; run it on a copy.
        std::string copy = line;
        if (cli_run_command(cli, copy.c_str()) == CLI_QUIT) return CLI_QUIT;
        return CLI_OK;
    }
    }
    s->showprompt = true;
    return CLI_OK;
}

}  // namespace

// Shares the master's commands and callbacks by pointer, so the master must outlive its sessions.
// The session's own state comes from cli_client_init.
void cli_client_copy(cli_def* session, cli_def* master) { session->global = master->global; }

int cli_client_init(cli_def* cli, int sockfd, FILE* client, void* session, cli_write_fn hook,
                    void* hookContext) {
    // cli_client_copy has to come first, as it sets the shared part.
    if (!cli || !cli->global) return -1;
    cli->state = new cli_client_state();
    cli_client_state* s = cli->state;
    cli_global* g = cli->global;
    s->buffer.reserve(1024);
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    s->sockfd = sockfd;
    s->client = client;
    s->session = session;
    s->write_hook = hook;
    s->write_context = hookContext;
    // Unbuffered, so that a prompt or an echo without a line end shows at once.
    if (client) setvbuf(client, nullptr, _IONBF, 0);
    // A socket or a write hook means a telnet peer; descriptor 0 counts as no socket. The commands
    // go out raw because cli_write doubles a byte 255 for such a peer.
    if (s->sockfd > 0 || s->write_hook) {
        static const char negotiate[] = "\xFF\xFB\x03\xFF\xFB\x01\xFF\xFD\x03\xFF\xFD\x01";
        cli_write_raw(cli, negotiate, sizeof(negotiate) - 1);
    }
    if (!g->banner.empty()) cli_error(cli, "%s", g->banner.c_str());
    cli_set_privilege(cli, PRIVILEGE_UNPRIVILEGED);
    cli_set_configmode(cli, MODE_EXEC, nullptr);
    // Runs before the login state is chosen, so before a user has logged in.
    if (g->session_callback)
        guardCallback("CLI", "start session", [cli, g] { g->session_callback(cli); });
    // With neither callback the session starts out logged in. Otherwise a nonzero first-login
    // answer asks for the first user, and all else leads to the normal login.
    if (!g->auth_callback && !g->is_first_login_callback)
        s->state = CLI_STATE_NORMAL;
    else if (g->is_first_login_callback && g->is_first_login_callback(cli))
        s->state = CLI_STATE_FIRST_USER;
    else
        s->state = CLI_STATE_LOGIN;
    return 0;
}

void cli_client_done(cli_def* cli) {
    // A second call finds no state and does nothing.
    if (!cli || !cli->state) return;
    cli_client_state* s = cli->state;
    s->history.clear();
    // Called while the socket is still open, and only for a session pointer that is not null. The
    // client stream is left for its owner to close.
    if (cli->global && cli->global->destroy_session_callback && s->session)
        guardCallback("CLI", "destroy session",
                      [cli, s] { cli->global->destroy_session_callback(s->session); });
    s->session = nullptr;
    cli_closesocket(cli);
    delete s;
    cli->state = nullptr;
}

void cli_set_client_ip(cli_def* cli, const char* ip) {
    if (!ip) return;
    // strncpy writes no closing 0 when the text fills the field, so the last byte is set
    // separately.
    strncpy(cli->state->client_ip, ip, sizeof(cli->state->client_ip) - 1);
    cli->state->client_ip[sizeof(cli->state->client_ip) - 1] = 0;
}

void cli_closesocket(cli_def* cli) {
    cli_client_state* s = cli->state;
    if (s->sockfd > 0) close(s->sockfd);
    // 0 marks the socket as closed, so a second call closes nothing.
    s->sockfd = 0;
}

void cli_set_promptchar(cli_def* cli, const char* promptchar) {
    cli->state->promptchar = promptchar ? promptchar : "";
}

void cli_set_modestring(cli_def* cli, const char* modestring) {
    cli->state->modestring = modestring ? modestring : "";
}

// Only sets the flag; the next cli_prepare writes the prompt.
void cli_reprompt(cli_def* cli) { cli->state->showprompt = true; }

// Call this before waiting for input: it writes a prompt only when one is due. line_state is 0
// before a line is started, 1 while it is edited, 2 once it is complete and 3 when the session is
// over.
void cli_prepare(cli_def* cli) {
    cli_client_state* s = cli->state;
    if (s->line_state == 0) {
        s->showprompt = true;
        s->lastchar = 0;
        s->in_history = 0;
        if (s->has_oldcmd) {
            setLine(s, s->oldcmd);
            s->oldcmd.clear();
            s->has_oldcmd = false;
        } else {
            clearLine(s);
        }
        s->line_state = 1;
    }
    if (s->line_state != 1 || !s->showprompt) return;
    bool password = passwordState(s);
    // A password prompt needs no line break, since the carriage return of the line before it was
    // echoed.
    if (!password) put(cli, "\r\n");
    switch (s->state) {
    case CLI_STATE_LOGIN: put(cli, "Login\nUsername: "); break;
    case CLI_STATE_FIRST_USER: put(cli, "Please create the first user.\nUsername: "); break;
    case CLI_STATE_NORMAL:
    case CLI_STATE_ENABLE:
        showPrompt(cli);
        // After a help request or a Tab list the line is not empty: it is shown again and the
        // cursor moved back to its place.
        put(cli, std::string(s->cmd, static_cast<size_t>(s->length)));
        putRepeated(cli, '\b', s->length - s->cursor);
        break;
    default: put(cli, "Password: ");
    }
    s->showprompt = false;
}

int cli_handle_event(cli_def* cli, unsigned char c) {
    cli_client_state* s = cli->state;
    // A line whose handling was cut short by an exception counts as handled.
    if (s->line_state == 2) s->line_state = 0;
    if (s->line_state == 0) cli_prepare(cli);
    if (s->line_state != 1) return s->line_state == 3 ? CLI_QUIT : CLI_OK;
    // Counted before the filters, so telnet commands count too although they never reach the line.
    // Only a completed line resets the count, which ends a session whose input never completes
    // one.
    if (++s->line_bytes > CLI_MAX_BYTES_PER_LINE) {
        put(cli, "\r\nInput line too long\r\n");
        s->line_state = 3;
        return CLI_QUIT;
    }
    if (!telnetFilter(s, c)) {
        if (s->esc_state == 224 && c >= 0x80 && c <= 0xBF) {
            // A PC key's code after 0xE0 is a letter: this byte makes the
            // 0xE0 the first byte of a UTF-8 character (U+0800 to U+0FFF,
            // Thai or Devanagari in a name typed back), both of the line.
            s->esc_state = 0;
            keyHandler(cli, 0xE0);
            keyHandler(cli, c);
        } else if (!escapeFilter(s, c)) {
            keyHandler(cli, c);
        }
    }
    if (s->line_state != 2) return CLI_OK;
    s->line_bytes = 0;
    if (lineHandler(cli) == CLI_QUIT) {
        s->line_state = 3;
        return CLI_QUIT;
    }
    s->line_state = 0;
    return CLI_OK;
}

int cli_get_completions(cli_def* cli, std::vector<std::string>& completions, int max) {
    completions.clear();
    cli_client_state* s = cli->state;
    std::string line(s->cmd, static_cast<size_t>(s->length));
    std::vector<std::string> words;
    std::vector<int> bars;
    // bars gets the index of each bar among the words, the bar being a word itself: "show x | in"
    // gives four words and the index 2.
    cli_parse_line(line.c_str(), words, CLI_MAX_WORDS, &bars);
    // A blank at the end starts a new, empty word, so "dbg " no longer completes dbg.
    if (!line.empty() && line.back() == ' ' && static_cast<int>(words.size()) < CLI_MAX_WORDS)
        words.push_back("");
    if (words.empty()) return 0;
    const std::string& last = words.back();

    if (!bars.empty()) {
        size_t f = static_cast<size_t>(bars.back());
        // Only the filter's name is completed: with the bar at 2, a fifth word is already an
        // argument. A bar alone, or with a blank after it, offers every filter up to max.
        if (words.size() - f > 2) return 0;
        bool all = f == words.size() - 1 || last.empty();
        for (const CLIFilterCmd& row : cliFilterCmds()) {
            if (static_cast<int>(completions.size()) >= max) break;
            // Filter names are matched by case, unlike commands, and one typed in full is not
            // offered again.
            if (all || (strncmp(row.name, last.c_str(), last.size()) == 0 &&
                        strlen(row.name) > last.size()))
                completions.push_back(row.name);
        }
        return static_cast<int>(completions.size());
    }

    cli_command* list = cli->global->commands.get();
    for (size_t i = 0; list && i < words.size(); ++i) {
        const std::string& word = words[i];
        // Nothing is offered for an empty word, so a blank after a command does not list its
        // subcommands.
        if (word.empty()) break;
        bool lastWord = i == words.size() - 1;
        cli_command* next = nullptr;
        for (cli_command* c = list; c; c = c->next.get()) {
            if (static_cast<int>(completions.size()) >= max) break;
            if (s->privilege < c->privilege) continue;
            if (c->mode != s->mode && c->mode != MODE_ANY) continue;
            if (strncasecmp(c->command.c_str(), word.c_str(), word.size()) != 0) continue;
            if (lastWord) {
                completions.push_back(c->command);
            } else if (strncasecmp(c->command.c_str(), word.c_str(), c->unique_len) == 0) {
                next = c->children.get();
                break;
            }
        }
        list = next;
    }
    return static_cast<int>(completions.size());
}

int cli_loop(cli_def* cli) {
    cli_client_state* s = cli->state;
    // FD_SET is defined only for descriptors below FD_SETSIZE.
    if (s->sockfd <= 0 || s->sockfd >= FD_SETSIZE) return -1;
    for (;;) {
        cli_prepare(cli);
        fd_set r;
        // The set and the timeout are built anew on each pass, since select may change both.
        FD_ZERO(&r);
        FD_SET(s->sockfd, &r);
        timeval tv = {1, 0};
        int rc = select(s->sockfd + 1, &r, nullptr, nullptr, &tv);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A second without input gives the regular callback its turn. A result other than CLI_OK
        // ends the loop with 0, as quit does.
        if (rc == 0) {
            if (cli->global->regular_callback && cli->global->regular_callback(cli) != CLI_OK)
                return 0;
            continue;
        }
        unsigned char c;
        // Reads one byte at a time, so that a prompt due after it is written before the next is
        // awaited. A result of 0 means the peer has closed, which returns -1 below.
        ssize_t n = read(s->sockfd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        if (cli_handle_event(cli, c) == CLI_QUIT) return 0;
    }
}
