/*
 * Runs the command-line commands that read, change and execute things in the NAS database, plus a
 * few debug switches for logging. A database command takes its session from the context hung on
 * the CLI state, checks its word count and path, builds a DataSet from the words and hands it to
 * the session. Changes go through a common wrapper that commits at once when no transaction was
 * open, leaves the change pending when one was, and rolls back when a database exception is
 * thrown. Method calls may answer later, through a heap-allocated handler that prints the result
 * and deletes itself. The two init functions at the end tie the callbacks to their command words.
 */
#include "nas/cli/DBCLI.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBExceptions.h"
#include "db/NASSession.h"
#include "db/PrettyPrint.h"
#include "nas/cli/CLIHandler.h"

namespace {

const char kPathHint[] = "The path must start with a '/' (e.g. /config/device/hostname)";

// A function-local static, so the path is constructed on first use and setSyslogConfPath can
// replace it through the returned reference.
std::string& syslogConfPath() {
    static std::string path = "/flash/syslog.conf";
    return path;
}

// Writes formatted text unchanged and of any length (cli_printf stops at
// 1023 characters, too short for exception details and long paths).
void say(cli_def* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(cli_def* cli, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // No line ending is added here, so callers put their own \r\n in the format.
    std::string text = StringUtils::vformatString(0, format, args);
    va_end(args);
    cli_puts(cli, text.c_str(), static_cast<int>(text.size()));
}

void printValue(cli_def* cli, const DataSet& value) {
    std::string text = PrettyPrint::render(value);
    cli_puts(cli, text.c_str(), static_cast<int>(text.size()));
}

// The result is null when cli, its state or the context is missing, so callers test it even though
// the assertion has already reported it.
NASSession* sessionOf(cli_def* cli) {
    DBCLICtx* ctx = cli && cli->state ? static_cast<DBCLICtx*>(cli->state->session) : nullptr;
    NASSession* session = ctx ? ctx->getSession() : nullptr;
    RS_ASSERT_TEXT(session != nullptr, "session != NULL");
    return session;
}

// Reads path[0], so callers must have made sure that at least one word was given. An empty path is
// refused like any other that lacks the slash.
bool checkPath(cli_def* cli, const char* path) {
    if (path[0] == '/') return true;
    cli_print(cli, "%s", kPathHint);
    return false;
}

DataSet emptyObject() { return DataSet(DataSet::OBJECT, nullptr, nullptr, false); }

// The exact word NULL becomes a default DataSet, and a comma turns the word into a list: "a,b"
// gives a list of "a" and "b", while "a" stays a single value. This applies to field values only;
// the one-value forms of set, add and exec build their DataSet directly, so "a,b" stays one string
// there.
DataSet wordValue(const char* word) {
    if (strcmp(word, "NULL") == 0) return DataSet();
    if (!strchr(word, ',')) return DataSet(word);
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    std::vector<std::string> pieces;
    StringUtils::tokenize(word, pieces, ",");
    for (const std::string& piece : pieces)
        list.add(DataSet(piece.c_str()));
    return list;
}

// The common ending of set, add and del: inside a transaction the change
// waits for commit, otherwise it is committed at once. False when that
// commit was refused or could not be stored: the command failed.
bool reportChange(cli_def* cli, NASSession* session, bool inTransaction, const char* verb,
                  const char* pendingText, const char* path) {
    if (inTransaction) {
        say(cli, "%s %s %s\r\n", verb, path, pendingText);
        return true;
    }
    // A commit that throws instead of returning false is not handled here: it reaches
    // changeCommand, which rolls back and prints the exception.
    bool ok = session->commit();
    say(cli, "%s %s (%s%s)\r\n", verb, path, ok ? "Success" : "Error - ",
        ok ? "" : session->getError().c_str());
    return ok;
}

// Runs change, which tells whether it succeeded; a failure rolls the
// session's transaction back and says whether earlier changes of an open
// transaction went with it.
template <class F>
int changeCommand(cli_def* cli, NASSession* session, F change) {
    // Taken once, before the change runs, so that the choice between committing and waiting and
    // the wording of a failure both rest on the state the command found.
    bool inTransaction = session->inTransaction();
    try {
        return change(inTransaction) ? CLI_OK : CLI_ERROR;
    } catch (const DBExceptions& e) {
        // Roll back first, then report. The DBExceptions clause has to stand before the Exception
        // one, which would otherwise catch it and lose the structured details that
        // handle_cli_dbexception prints.
        session->rollback();
        handle_cli_dbexception(cli, e, inTransaction);
    } catch (const Exception& e) {
        session->rollback();
        handle_cli_exception(cli, e, inTransaction);
    }
    return CLI_ERROR;
}

int execInternal(cli_def* cli, char** argv, int argc, NASSession::cmdType type) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    // One method at a time per session: a second is refused until the first has answered or been
    // cancelled.
    if (session->hasOngoingCommands()) {
        cli_print(cli, "A previous command is pending");
        return CLI_ERROR;
    }
    // Accepted shapes are path and command (2 words), one plain parameter (3), or field/value
    // pairs (4, 6, 8...). Five words would leave a field without its value and are refused.
    if (!(argc == 2 || argc == 3 || (argc >= 4 && argc % 2 == 0))) {
        cli_print(cli,
                  "Specify a variable to add: exec <path> <command> [<field> <val> <field> "
                  "<val> ...]");
        return CLI_ERROR;
    }
    if (!checkPath(cli, argv[0])) return CLI_ERROR;

    // Stays a default DataSet when only the path and command were given.
    DataSet param;
    if (argc == 3) {
        param = DataSet(argv[2]);
    } else if (argc > 3) {
        param = emptyObject();
        // Shifted by one so that the command word takes the slot args_to_dataset skips. For "exec
        // /p run a 1" it gets {run, a, 1} with count 3 and sets a to 1.
        args_to_dataset(param, argv + 1, argc - 1);
    }
    DataSet command = NASSession::generateCmdDS(argv[1], param, type);
    // The handler answers once and then deletes itself; until it has, a
    // failure to start the method leaves it to this function.
    CLICmdResponseHandler* handler = new CLICmdResponseHandler(cli, session);
    // A shared copy of the flag, taken before the call: when executeOngoing throws, the handler
    // may already have answered and deleted itself, so it can't be asked directly.
    std::shared_ptr<bool> delivered = handler->delivered();
    try {
        session->executeOngoing(argv[0], &command, handler);
        // Says only that the call did not throw. The method's own failure arrives through the
        // handler's cmdError and does not change this result.
        return CLI_OK;
    } catch (const DBExceptions& e) {
        handle_cli_dbexception(cli, e, false);
    } catch (const Exception& e) {
        handle_cli_exception(cli, e, false);
    } catch (...) {
        if (!*delivered) delete handler;
        throw;
    }
    // Reached only after one of the two reported exceptions. Deleting without this test would free
    // a handler twice if it had answered before the throw.
    if (!*delivered) delete handler;
    return CLI_ERROR;
}

// Prints the known level names with their masks and the level now in force. Returns CLI_ERROR so
// that callers can return its result directly.
int usageLevel(cli_def* cli) {
    cli_print(cli, "Usage: dbg level <level1> <level2> ...");
    cli_print(cli, "       dbg level <mask>");
    const DbgLevelName* rows = nullptr;
    int count = 0;
    getDbgLevelNames(&rows, &count);
    for (int i = 0; i < count; ++i)
        cli_print(cli, "0x%08X\t%s", rows[i].value, rows[i].name);
    cli_print(cli, "\n0x%08X\tCurrent dbg level", static_cast<unsigned>(gDLevel.load()));
    return CLI_ERROR;
}

// A word that is entirely a number in the base its form shows.
bool parseLevelNumber(const char* word, unsigned* value) {
    // strtoul itself would accept leading spaces and a sign, turning "-1" into a huge value;
    // requiring a digit first shuts those out.
    if (!isdigit(static_cast<unsigned char>(word[0]))) return false;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 follows the prefix: "0x10" is 16, "010" is 8 and "10" is 10. "08" stops at the 8, so
    // the whole word is refused below.
    unsigned long n = strtoul(word, &end, 0);
    // The UINT_MAX test matters where unsigned long is wider than unsigned: 0x100000000 parses
    // without error there but would be cut to 0 by the cast.
    if (errno != 0 || *end != 0 || n > UINT_MAX) return false;
    *value = static_cast<unsigned>(n);
    return true;
}

}  // namespace

// ---- Context and response handler ---------------------------------------------------

DBCLICtx::DBCLICtx(NASSession* session, cli_def* cli) : mSession(session), mCli(cli) {}

// Releases the objects before letting go of the session, an order that holds however the members
// are declared in the class.
DBCLICtx::~DBCLICtx() {
    mObjects.clear();
    mSession.reset();
}

// The pointer arrives untyped, so it must be one that was stored as a DBCLICtx. Null is harmless,
// as delete ignores it.
void cli_destroy_db_context(void* context) { delete static_cast<DBCLICtx*>(context); }

// done() deletes this object, so it has to be the last thing each of the three answers does.
void CLICmdResponseHandler::cmdComplete(DataSet result) {
    printValue(mCli, result);
    done();
}

void CLICmdResponseHandler::cmdError(int, const std::string& text) {
    say(mCli, "%s\r\n", text.c_str());
    done();
}

void CLICmdResponseHandler::cmdAborted() {
    // A session being destroyed takes its client with it: nobody to tell.
    if (!mSession->isMoribund()) say(mCli, "Command aborted\r\n");
    // Runs even when nothing was printed, since the handler has no other owner once the method has
    // started.
    done();
}

// The flag outlives the handler because execInternal holds a share of it. It is set before the
// delete, and no member may be touched afterwards.
void CLICmdResponseHandler::done() {
    *mDelivered = true;
    delete this;
}

// ---- Helpers ----------------------------------------------------------------------------

void handle_cli_exception(cli_def* cli, const Exception& e, bool rolledBack) {
    if (rolledBack)
        say(cli, "%s - transaction rolled back, changes lost\r\n", e.details().c_str());
    else
        say(cli, "%s\r\n", e.details().c_str());
}

// Prints the readable message first, then the exception's own data as a rendered DataSet.
void handle_cli_dbexception(cli_def* cli, const DBExceptions& e, bool rolledBack) {
    handle_cli_exception(cli, e, rolledBack);
    printValue(cli, e.toDataSet());
}

// Joins words into one path, adding a slash only where a word does not start with one: {"config",
// "users", "/3"} gives "/config/users/3". No words give an empty string.
std::string concat_path(char** words, int count) {
    std::string path;
    for (int i = 0; i < count; ++i) {
        if (words[i][0] != '/') path += "/";
        path += words[i];
    }
    return path;
}

// words[0] is skipped: it is the path or command in front of the pairs. A last field without a
// value is ignored, so callers check the count beforehand.
void args_to_dataset(DataSet& target, char** words, int count) {
    for (int i = 1; i + 1 < count; i += 2)
        target.setAttribute(words[i], wordValue(words[i + 1]));
}

void setSyslogConfPath(const std::string& path) { syslogConfPath() = path; }

// ---- Database commands --------------------------------------------------------------------

int cmd_show(cli_def* cli, const char*, char** argv, int argc) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    if (argc != 1) {
        cli_print(cli, "Specify a variable to show (e.g. /config/device/hostname)");
        return CLI_ERROR;
    }
    if (!checkPath(cli, argv[0])) return CLI_ERROR;
    try {
        printValue(cli, session->get(argv[0]));
        return CLI_OK;
    } catch (const DBExceptions& e) {
        handle_cli_dbexception(cli, e, false);
    } catch (const Exception& e) {
        handle_cli_exception(cli, e, false);
    }
    return CLI_ERROR;
}

int cmd_set(cli_def* cli, const char*, char** argv, int argc) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    // One value (2 words) or whole pairs after the path, which make the count odd: "/p a 1 b 2" is
    // 5.
    if (!(argc == 2 || (argc >= 3 && argc % 2 == 1))) {
        cli_print(cli,
                  "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> "
                  "<val> ...]");
        return CLI_ERROR;
    }
    if (!checkPath(cli, argv[0])) return CLI_ERROR;
    const char* path = argv[0];
    return changeCommand(cli, session, [&](bool inTransaction) {
        DataSet value;
        if (argc == 2) {
            value = strcmp(argv[1], "NULL") == 0 ? DataSet() : DataSet(argv[1]);
        } else {
            // Starts from the stored value so that fields not named on the command line keep what
            // they had; only an absent value starts as an empty object.
            value = session->get(path);
            if (value == DataSet::NullDataSet) value = emptyObject();
            args_to_dataset(value, argv, argc);
        }
        session->set(path, &value);
        return reportChange(cli, session, inTransaction, "Setting", "in current transaction", path);
    });
}

int cmd_add(cli_def* cli, const char*, char** argv, int argc) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    // A path alone (1 word) passes too, as 1 is odd, and adds an empty object.
    if (!(argc == 2 || argc % 2 == 1)) {
        cli_print(cli,
                  "Specify a variable to add: add <path> [<val>] or [<field> <val> <field> "
                  "<val> ...]");
        return CLI_ERROR;
    }
    if (!checkPath(cli, argv[0])) return CLI_ERROR;
    const char* path = argv[0];
    return changeCommand(cli, session, [&](bool inTransaction) {
        DataSet element;
        if (argc == 2) {
            element = DataSet(argv[1]);
        } else {
            element = emptyObject();
            args_to_dataset(element, argv, argc);
        }
        session->add(path, &element);
        return reportChange(cli, session, inTransaction, "Adding", "to current transaction", path);
    });
}

int cmd_del(cli_def* cli, const char*, char** argv, int argc) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    if (argc < 1) {
        cli_print(cli, "Specify a variable to del");
        return CLI_ERROR;
    }
    // Needs no checkPath: with at least one word, concat_path always yields a leading slash.
    std::string path = concat_path(argv, argc);
    return changeCommand(cli, session, [&](bool inTransaction) {
        session->remove(path.c_str());
        return reportChange(cli, session, inTransaction, "Deleting", "from current transaction",
                            path.c_str());
    });
}

int cmd_exec(cli_def* cli, const char*, char** argv, int argc) {
    return execInternal(cli, argv, argc, NASSession::CMD_USER_DEFINED);
}

int cmd_dbexec(cli_def* cli, const char*, char** argv, int argc) {
    return execInternal(cli, argv, argc, NASSession::CMD_DB);
}

int cmd_cancel(cli_def* cli, const char*, char**, int) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    session->cancelOngoingCommands();
    return CLI_OK;
}

int cmd_trans(cli_def* cli, const char*, char**, int) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    session->startTransaction();
    return CLI_OK;
}

int cmd_commit(cli_def* cli, const char*, char**, int) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    // set, add and del outside a transaction have already committed.
    if (!session->inTransaction()) {
        say(cli, "Nothing to commit: no transaction is open\r\n");
        return CLI_OK;
    }
    try {
        // A refusal comes back as false with its text in getError(), and no rollback is called
        // here for it. An exception goes to the clauses below, which roll back and report the
        // changes as lost.
        if (session->commit()) {
            say(cli, "Changes committed successfully\r\n");
            return CLI_OK;
        }
        say(cli, "Error: %s\r\n", session->getError().c_str());
        return CLI_ERROR;
    } catch (const DBExceptions& e) {
        session->rollback();
        handle_cli_dbexception(cli, e, true);
    } catch (const Exception& e) {
        session->rollback();
        handle_cli_exception(cli, e, true);
    }
    return CLI_ERROR;
}

int cmd_rollback(cli_def* cli, const char*, char**, int) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    session->rollback();
    say(cli, "Changes were rolled-back\r\n");
    return CLI_OK;
}

int cmd_dbg_refs(cli_def* cli, const char*, char** argv, int argc) {
    NASSession* session = sessionOf(cli);
    if (!session) return CLI_ERROR;
    if (argc != 2 && argc != 3) {
        cli_print(cli, "Specify a path to show references to and an optional results path prefix");
        return CLI_ERROR;
    }
    try {
        std::vector<std::string> refs;
        // argv[0] is the subcommand's own word here, so the path is argv[1]. The lookup is given
        // the session's current transaction.
        session->getDB()->getRefList(refs, argv[1], session->getCurTransaction(),
                                     argc == 3 ? argv[2] : "");
        for (const std::string& ref : refs)
            cli_print(cli, "%s", ref.c_str());
        return CLI_OK;
    } catch (const Exception& e) {
        say(cli, "%s\r\n", e.details().c_str());
    }
    return CLI_ERROR;
}

// ---- Debug commands -----------------------------------------------------------------------

int cmd_dbg_level(cli_def* cli, const char*, char** argv, int argc) {
    if (argc < 2) return usageLevel(cli);
    unsigned level = 0;
    // The words combine by OR: "0x1 0x4" sets 0x5. Each is tried as a number, then as a level
    // name, and one unknown word ends the command before setDebugLevel, leaving the old level in
    // force.
    for (int i = 1; i < argc; ++i) {
        unsigned value = 0;
        if (!parseLevelNumber(argv[i], &value) && dbgNameToLevel(argv[i], &value) != 0)
            return usageLevel(cli);
        level |= value;
    }
    cli_print(cli, "Setting debug level to 0x%08X", level);
    setDebugLevel(level);
    return CLI_OK;
}

int cmd_dbg_timestamp(cli_def* cli, const char*, char** argv, int argc) {
    if (argc >= 2 && strcmp(argv[1], "on") == 0) {
        setDebugLogsTimestamp(1);
        cli_print(cli, "Debug logs timestamp enabled");
        return CLI_OK;
    }
    if (argc >= 2 && strcmp(argv[1], "off") == 0) {
        setDebugLogsTimestamp(0);
        cli_print(cli, "Debug logs timestamp disabled");
        return CLI_OK;
    }
    cli_print(cli, "Usage: dbg timestamp on/off");
    return CLI_ERROR;
}

int cmd_dbg_syslog(cli_def* cli, const char*, char** argv, int argc) {
    const std::string& path = syslogConfPath();
    if (argc >= 2 && strcmp(argv[1], "disable") == 0) {
        // A file that is already gone counts as success, so disabling twice is no error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            cli_print(cli, "Failed to remove %s: %s", path.c_str(), strerror(errno));
            return CLI_ERROR;
        }
        cli_print(cli, "Disabled syslog");
        return CLI_OK;
    }
    if (argc >= 4 && strcmp(argv[1], "enable") == 0) {
        // Written here, not through a shell: the words are data, never commands.
        std::ofstream out(path.c_str(), std::ios::out | std::ios::trunc);
        // Truncation makes this the file's only line: "enable kern.* /var/log/kern.log" leaves the
        // selector, a tab and the target.
        out << argv[2] << '\t' << argv[3] << '\n';
        // Closed before the test because buffered output may fail only when flushed. The stream
        // keeps its error state, so the one test covers opening, writing and closing.
        out.close();
        if (!out) {
            cli_print(cli, "Failed to write %s", path.c_str());
            return CLI_ERROR;
        }
        cli_print(cli, "Enabled syslog");
        return CLI_OK;
    }
    cli_print(cli, "Usage:\tdbg syslog enable/disable [facility.prioriy] [target]");
    cli_print(cli, "Example: dbg syslog enable kern.* /var/log/kern.log");
    return CLI_ERROR;
}

// ---- Registration -------------------------------------------------------------------------

void initDBCommands(CLIHandler* handler) {
    handler->registerCommand(nullptr, "set", cmd_set, "Sets a DB var");
    handler->registerCommand(nullptr, "add", cmd_add, "Adds a DB object to an array");
    handler->registerCommand(nullptr, "show", cmd_show, "Show a DB var");
    handler->registerCommand(nullptr, "del", cmd_del, "deletes a DB var from an array");
    // exec and dbexec share execInternal and differ only in the command type they pass to it.
    handler->registerCommand(nullptr, "exec", cmd_exec, "Executes a DB method");
    handler->registerCommand(nullptr, "dbexec", cmd_dbexec, "Executes a DB method");
    handler->registerCommand(nullptr, "cancel", cmd_cancel, "Cancels an ongoing method");
    handler->registerCommand(nullptr, "start-transaction", cmd_trans, "Starts a DB transaction");
    handler->registerCommand(nullptr, "commit", cmd_commit, "Commits a DB transaction");
    handler->registerCommand(nullptr, "rollback", cmd_rollback, "Rollbacks a DB transaction");
    // Callbacks registered as debug commands find their arguments from argv[1] on, unlike those
    // above, which have the path in argv[0].
    handler->registerDbgCommand("refs", cmd_dbg_refs, "show refs of a path");
}

// None of these three callbacks uses a database session, so they work without a DBCLICtx on the
// CLI state.
void initGenericDbgCommands(CLIHandler* handler) {
    handler->registerDbgCommand("level", cmd_dbg_level, "set dbg level");
    handler->registerDbgCommand("timestamp", cmd_dbg_timestamp, "enable/disable dbg timestamp");
    handler->registerDbgCommand("syslog", cmd_dbg_syslog, "enable/disable syslog");
}
