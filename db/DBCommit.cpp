// The listener registry and the commit of a transaction.
#include <algorithm>
#include <exception>
#include <set>

#include "common/Dlog.h"
#include "common/MainThread.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBEngine.h"
#include "db/DBException.h"
#include "db/DBListener.h"

// Carries a transaction from its start to stored data and informed listeners. Listeners are kept
// in one list with deeper paths before the paths that enclose them. A commit walks that list three
// times: canonize may still alter the transaction, verify may refuse it, and after the engines
// have been written and flushed, apply hands out the stored result. Until verify has passed, the
// commit itself writes nothing to an engine; after the write, a failing listener is only logged.
// mPhase and mCurrentListener show how far a commit has come, and mLastCommitUnstored keeps
// whether its data reached the store.
const char DB::kNotStored[] =
    "Not stored: the change is in force until the daemon starts again, but the configuration store "
    "could not be written (its volume full or refused)";

namespace {

// Clears the commit's state dump fields however a commit ends.
class PhaseGuard {
public:
    PhaseGuard(std::atomic<const char*>& phase, std::atomic<DBListener*>& listener)
        : mPhase(phase), mListener(listener) {}
    ~PhaseGuard() {
        mPhase = nullptr;
        mListener = nullptr;
    }
    // The destructor of a copy would clear both fields while the commit is still running.
    PhaseGuard(const PhaseGuard&) = delete;
    PhaseGuard& operator=(const PhaseGuard&) = delete;

private:
    std::atomic<const char*>& mPhase;
    std::atomic<DBListener*>& mListener;
};

}  // namespace

// The caller owns the transaction. Changes recorded in it reach the engines when it is passed to
// commit, and are lost if it is destroyed before that.
std::unique_ptr<DBTransaction> DB::startTransaction(const std::string& user) {
    return std::unique_ptr<DBTransaction>(new DBTransaction(false, user, false));
}

// Keeps a pointer to listener, so it has to be unregistered before it is destroyed. A path without
// a field or a repeated registration is logged and dropped; the caller is not told.
void DB::registerListener(const std::string& path, DBListener& listener) {
    try {
        bool isArrayElement = false;
        // Called for its exception alone: the field it returns is not used.
        getFieldFromPath(path, isArrayElement);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Listener %s tried to register on path %s - %s", listener.name(),
                 path.c_str(), e.details().c_str());
        return;
    }
    // Changes are recorded as "/" and the elements; a registration without
    // the leading '/' would never match one.
    std::string p = !path.empty() && path[0] == '/' ? path : "/" + path;
    RegListener registration(p, &listener);
    if (std::find(mListeners.begin(), mListeners.end(), registration) != mListeners.end()) {
        DlogFunc(DLOG_ERROR, "Listener %s tried to register on path %s and it is already registered",
                 listener.name(), path.c_str());
        return;
    }
    // Deeper paths are asked before the paths that enclose them.
    std::vector<RegListener>::iterator it = mListeners.begin();
    // Stops at the first shorter path that p starts with. With /config/backup/sets and /config
    // registered, /config/backup passes the first and goes in before /config. A path that nothing
    // encloses goes to the end, behind the deeper ones.
    for (; it != mListeners.end(); ++it)
        if (it->path.size() < p.size() && StringUtils::startsWith(p, it->path)) break;
    mListeners.insert(it, registration);
}

void DB::unregisterListener(const std::string& path, DBListener& listener) {
    // The same leading '/' as in registerListener, or a path given without it would not be found
    // again.
    std::string p = !path.empty() && path[0] == '/' ? path : "/" + path;
    std::vector<RegListener>::iterator it =
        std::find(mListeners.begin(), mListeners.end(), RegListener(p, &listener));
    if (it != mListeners.end()) mListeners.erase(it);
}

// Compares only as many characters as the shorter path has, so a change matches a listener above
// it as well as one below it. A change at /config/backup (14 characters) matches a listener on
// /config/backup/sets, and the other way round.
bool DB::matchListenerWithPath(DBTransaction::Changes::iterator change,
                               const RegListener& registration) {
    size_t n = std::min(change->path.size(), registration.path.size());
    return change->path.compare(0, n, registration.path, 0, n) == 0;
}

// One match is enough for the callers, since a listener is given the data at its own path and not
// the change. Returns end() when nothing matches.
DBTransaction::Changes::iterator DB::firstMatch(DBTransaction* txn,
                                                const RegListener& registration) {
    DBTransaction::Changes::iterator it = txn->begin();
    for (; it != txn->end(); ++it)
        if (matchListenerWithPath(it, registration)) break;
    return it;
}

bool DB::canonizeOne(const RegListener& registration, DBTransaction* txn,
                     std::vector<std::string>* problems) {
    // Read through the transaction, so the listener sees the pending changes, those of earlier
    // listeners included.
    DataSet data = get(registration.path, txn, true);
    mCurrentListener = registration.listener;
    bool changed = registration.listener->canonize(this, txn, registration.path, data, problems);
    mCurrentListener = nullptr;
    return changed;
}

// When a listener reports a change, the walk starts again at the first listener, because those
// already asked have not seen it. This happens once: with A, B, C and a change by B, the calls are
// A, B, A, B, C. A change reported in the second pass ends the walk, so two listeners that keep
// altering each other's data cannot loop forever.
void DB::canonizeAll(DBTransaction* txn, std::vector<std::string>* problems) {
    bool secondPass = false;
    // By index: a listener may register or unregister others.
    for (size_t i = 0; i < mListeners.size();) {
        // A copy, because a registration made inside canonize can move the vector's entries and
        // leave a reference dangling.
        RegListener registration = mListeners[i];
        bool asked = txn->isInit() || firstMatch(txn, registration) != txn->end();
        if (asked && canonizeOne(registration, txn, problems)) {
            if (secondPass) return;
            secondPass = true;
            i = 0;
            continue;
        }
        ++i;
    }
}

void DB::setDataImage(const std::string& path, DataSet& data) {
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, "/");
    if (elements.empty()) throw DBException("Empty DB name specified");
    DBEngine* engine = getEngineByName(elements[0]);
    // The first element picks the engine and the rest is the path inside it: /config/backup/sets
    // goes to engine config as backup, sets.
    elements.erase(elements.begin());
    engine->set(elements, data);
}

// Writes the changes in the order they were recorded. Returns true only if flush was asked for and
// an engine named by one of the changes still holds unstored data.
bool DB::saveAndFlush(DBTransaction* txn, bool flush) {
    if (!txn || txn->isEmpty()) return false;
    std::set<std::string> touched;
    for (DBTransaction::SubTreeChange& change : *txn) {
        std::string::size_type from = change.path.find_first_not_of('/');
        // For /config/backup/sets, from is 1 and the next '/' is at 7, which gives the 6
        // characters of config. Without a second '/', the count is huge and substr takes the rest.
        if (from != std::string::npos) touched.insert(change.path.substr(from, change.path.find('/', from) - from));
        if (change.isElement())
            applyElementChange(change);
        else
            setDataImage(change.path, change.data);
    }
    if (!flush) return false;
    for (auto& entry : mEngines) entry.second->flush();
    // Only this transaction's own engines: an earlier change that could not
    // be stored is not a status change's failure.
    for (const std::string& name : touched) {
        auto engine = mEngines.find(name);
        if (engine != mEngines.end() && engine->second->holdsUnstored()) return true;
    }
    return false;
}

void DB::reportUnexpectedApplyException(const char* kind, const char* message,
                                        const char* listenerName) {
    DlogFunc(DLOG_ERROR, "BUG: Unexpected %s exception in apply by listener %s. Message:\"%s\"",
             kind, listenerName, message);
}

// Lets no exception out: the data is already stored, and the listeners that follow must still be
// called.
void DB::applyChangeToListener(DBListener* listener, DBTransaction* txn, std::string path,
                               DataSet data) {
    try {
        listener->apply(this, txn, path, data);
    } catch (const Exception& e) {
        reportUnexpectedApplyException("application", e.details().c_str(), listener->name());
    } catch (const std::exception& e) {
        reportUnexpectedApplyException("standard", e.what(), listener->name());
    } catch (...) {
        reportUnexpectedApplyException("<UNKNOWN>", "<UNKNOWN>", listener->name());
    }
}

void DB::applyAll(DBTransaction* txn) {
    for (size_t i = 0; i < mListeners.size(); ++i) {
        RegListener registration = mListeners[i];
        if (firstMatch(txn, registration) == txn->end()) continue;
        // A listener may have run a commit of its own, which cleared it.
        mPhase = "applying";
        DataSet data;
        try {
            // Read without a transaction, so the listener gets what the engines now hold.
            data = get(registration.path, nullptr, true);
        } catch (const Exception& e) {
            // The data is stored already: a failed read is no failure of the
            // commit, only of this listener's view of it.
            reportUnexpectedApplyException("application", e.details().c_str(),
                                           registration.listener->name());
            continue;
        }
        // Each listener gets a fresh transaction with the user and import flag of the committed
        // one. It ends with this round of the loop, so a listener must not keep the pointer.
        DBTransaction applyTxn(false, txn->getUsername(), txn->isImport());
        mCurrentListener = registration.listener;
        applyChangeToListener(registration.listener, &applyTxn, registration.path, data);
        mCurrentListener = nullptr;
    }
}

// On success txn is reset to null. When verify refuses or an exception leaves, the caller keeps it
// and can still read its error.
bool DB::commit(std::unique_ptr<DBTransaction>& txn) {
    RS_ASSERT_MAIN_THREAD();
    // Stands outside the try block: inside it, unwinding would clear mCurrentListener before the
    // catch block could name the listener.
    PhaseGuard guard(mPhase, mCurrentListener);
    bool unstored = false;
    try {
        mPhase = "canonizing";
        // Comes before verify, so that what is verified includes the changes made here.
        canonizeAll(txn.get(), nullptr);

        mPhase = "verifying";
        for (size_t i = 0; i < mListeners.size(); ++i) {
            RegListener registration = mListeners[i];
            if (firstMatch(txn.get(), registration) == txn->end()) continue;
            DataSet data = get(registration.path, txn.get(), true);
            mCurrentListener = registration.listener;
            bool ok = registration.listener->verify(this, txn.get(), registration.path, data);
            mCurrentListener = nullptr;
            if (!ok) {
                DlogFunc(DLOG_DEBUG, "verify failed for module %s on path %s",
                         registration.listener->name(), registration.path.c_str());
                return false;
            }
        }

        mRefHandler.handleCommit(txn.get());
        // Data that could not be stored does not fail the commit: apply still runs and the result
        // is true.
        unstored = saveAndFlush(txn.get(), true);

        mPhase = "applying";
        applyAll(txn.get());
    } catch (const Exception& e) {
        DBListener* listener = mCurrentListener;
        if (listener) DlogFunc(DLOG_ERROR, "Error in listener '%s'", listener->name());
        // The committer sees a plain Exception: message and causes only.
        throw Exception(e);
    }
    txn.reset();
    // After the listeners, whose own commits set it for theirs.
    mLastCommitUnstored = unstored;
    return true;
}

// Calls apply on every listener, whether or not anything changed, and asks none to verify. The
// transaction starts empty, so canonize is called only when isInit is set; otherwise no path
// matches and there is nothing to save.
void DB::notifyAllListeners(bool isInit) {
    DBTransaction txn(isInit, "", false);
    canonizeAll(&txn, nullptr);
    saveAndFlush(&txn, true);
    for (size_t i = 0; i < mListeners.size(); ++i) {
        RegListener registration = mListeners[i];
        DataSet data = get(registration.path, &txn, true);
        applyChangeToListener(registration.listener, &txn, registration.path, data);
    }
    if (isInit) initRefHandler(&txn);
}

void DB::setWithTransaction(const std::string& path, DataSet data) {
    std::unique_ptr<DBTransaction> txn = startTransaction("");
    try {
        set(path, data, txn.get(), true);
        // A refused commit becomes an exception so that it reaches the log below like other
        // failures. The caller learns of none of them.
        if (!commit(txn)) throw Exception(txn->getError());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Internal update of DB failed. Error is \"%s\"", e.details().c_str());
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Internal update of DB failed. Error is \"%s\"", e.what());
    }
}
