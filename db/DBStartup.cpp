// Start-up with the persistent configuration, migration, import and the
// state dump.
#include <cstring>
#include <typeinfo>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBListener.h"
#include "db/DBLog.h"
#include "db/DBPersistenceHelper.h"
#include "db/Field.h"
#include "db/PersistentDBEngine.h"

// The order matters: the store delivers the file name, the engine is constructed from that file,
// and only then is the store told that loading is over. The engine is registered before init()
// runs, and listeners are notified after it, so they are called with the configuration in place.
// The store is passed as a raw pointer and stays the caller's.
void DB::initPersistent(unsigned int version, DBPersistenceHelper* store) {
    std::string fileName = store->loadSettings();
    std::unique_ptr<PersistentDBEngine> owned(
        new PersistentDBEngine(this, "config", fileName, version, store, true));
    store->doneLoading();
    // Ownership moves into the registry on the next line, so a plain pointer is kept for the calls
    // that follow.
    PersistentDBEngine* engine = owned.get();
    registerEngine("config", std::move(owned), false);
    engine->init();
    notifyAllListeners(true);
    if (engine->versionChanged())
        DBLogFirmwareChanged(StringUtils::ver2s(engine->getOldVersion()),
                             StringUtils::ver2s(engine->getVersion()), "");
}

// The listeners for configuration paths share one transaction, which is saved once at the end.
// Data is read through it, so a read takes account of what earlier listeners changed.
void DB::migrateListeners(unsigned int oldVersion, unsigned int newVersion) {
    DBTransaction txn(false, "", false);
    for (size_t i = 0; i < mListeners.size(); ++i) {
        // A copy, so the registration stays valid even if the listener's call makes mListeners
        // grow.
        RegListener registration = mListeners[i];
        if (!StringUtils::startsWith(registration.path, "/config")) continue;
        DataSet data;
        try {
            // If the read fails, data stays empty and the listener is still called: it may have to
            // migrate a part that cannot be read at its path.
            data = get(registration.path, &txn, true);
        } catch (const DBException& e) {
            DlogFunc(DLOG_WARNING, "%s: Unable to get data from path: %s - %s", "migrateListeners",
                     registration.path.c_str(), e.details().c_str());
        }
        try {
            // An exception from one listener is logged and the loop goes on, so the remaining
            // listeners still migrate and the save below still happens.
            registration.listener->migrate(this, &txn, registration.path, data, oldVersion,
                                           newVersion);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "BUG: Unexpected exception in migrate by listener %s, path: %s Message: %s",
                     registration.listener->name(), registration.path.c_str(), e.details().c_str());
        }
    }
    saveAndFlush(&txn, false);
}

namespace {

// The part of the configuration that belongs to a registration on path.
DataSet partOf(DataSet& current, const std::string& path) {
    if (current == DataSet::NullDataSet) return DataSet();
    // A registration on "/config" itself owns the whole configuration.
    if (path.size() <= 8) return current;
    try {
        // "/config/" has eight characters, so "/config/backup" asks for "backup" relative to the
        // root. A part the current configuration lacks gives an empty DataSet, not an error.
        return current.get(path.substr(8));
    } catch (const Exception&) {
        return DataSet();
    }
}

}  // namespace

// Records a part of the old configuration as a change in the import's transaction, overriding what
// the uploaded file had there. It works on a clone, so validating the part does not touch the
// caller's copy, which may be needed again in a later pass.
void DB::keepCurrentSetting(const std::string& path, DataSet part, DBTransaction* txn) {
    // A reference kept by key would lose its target when that is renamed.
    DataSet stored = part.clone();
    // A null part has nothing to validate and is recorded as it is.
    if (stored != DataSet::NullDataSet) {
        bool inArray = false;
        Field* field = getFieldFromPath(path, inArray);
        mRefHandler.validateAll(path, stored, txn, field->getType(), inArray);
    }
    txn->addChange(path, stored);
}

// Asks the configuration listeners in turn. A refusal puts the current setting back for that part,
// then for the listener's other parts, and if that is refused too the import is given up. On true,
// problems lists the parts put back; on false it holds just the reason for giving up.
bool DB::verifyWithErrorHandling(DBTransaction* txn, DataSet& current,
                                 std::vector<std::string>& problems) {
    // Each pass puts at least one part back to its current setting, so a
    // listener that keeps changing its mind cannot hold the import forever.
    for (size_t pass = 0;; ++pass) {
        // With 3 registrations the limit is 8: passes 0 to 8 may run, and pass 9 gives up.
        if (pass > 2 * mListeners.size() + 2) {
            problems.clear();
            problems.push_back("Import of /config failed (listeners keep refusing the current setting). "
                               "Aborting configuration import.");
            return false;
        }
        // Putting a part back changes what other listeners were asked about, so the pass is
        // abandoned and verification starts over from the first one.
        bool restarted = false;
        for (size_t i = 0; i < mListeners.size() && !restarted; ++i) {
            RegListener registration = mListeners[i];
            if (registration.path.compare(0, 7, "/config") != 0) continue;
            DataSet data;
            try {
                data = get(registration.path, txn, true);
            } catch (const Exception&) {
                data = DataSet();
            }
            // Set just around the call: whereWeAreAt() reports it, and if verify throws it stays
            // set, which is how import() knows which listener to name.
            mCurrentListener = registration.listener;
            bool ok = registration.listener->verify(this, txn, registration.path, data);
            mCurrentListener = nullptr;
            if (ok) continue;

            // Composed before the next verify call, which may replace the error text in the
            // transaction.
            std::string failed = "Validation of " + registration.path + " failed (" + txn->getError() +
                                 "). Keeping current setting.";
            DataSet old = partOf(current, registration.path);
            keepCurrentSetting(registration.path, old, txn);
            mCurrentListener = registration.listener;
            ok = registration.listener->verify(this, txn, registration.path, old);
            mCurrentListener = nullptr;
            if (ok) {
                problems.push_back(failed);
                restarted = true;
                continue;
            }

            // Put every part of this listener back, then try once more.
            for (size_t j = 0; j < mListeners.size(); ++j) {
                // A listener may judge one part by looking at another of its parts, so going back
                // on just one of them can leave a mix it refuses.
                if (mListeners[j].listener != registration.listener) continue;
                // Only its configuration parts have a current setting here.
                if (mListeners[j].path.compare(0, 7, "/config") != 0) continue;
                keepCurrentSetting(mListeners[j].path, partOf(current, mListeners[j].path), txn);
                // One message for each part put back, all with the text of the first refusal. A
                // listener on two configuration paths therefore yields the same line twice.
                problems.push_back(failed);
            }
            // Re-checked with its own part, which it has just been given back.
            mCurrentListener = registration.listener;
            ok = registration.listener->verify(this, txn, registration.path, old);
            mCurrentListener = nullptr;
            if (ok) {
                restarted = true;
                continue;
            }
            // Nothing will be imported, so the notes about kept settings no longer apply and are
            // replaced by the reason for the abort.
            problems.clear();
            problems.push_back("Import of " + registration.path + " failed (" + txn->getError() +
                               "). Aborting configuration import.");
            return false;
        }
        // Only a full pass without any fallback counts as acceptance.
        if (!restarted) return true;
    }
}

// Swaps a new engine in under the name "config", verifies and commits its content, and swaps the
// old engine back if that fails. The result has rc 1 only after a successful commit, otherwise 0,
// and a list of problems that may be filled in both cases.
DataSet DB::import(const std::string& fileName, const std::string& user) {
    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    result.setAttribute("rc", DataSet(0));
    result.setAttribute("problems", DataSet(DataSet::LIST, nullptr, nullptr, false));
    std::vector<std::string> problems;
    // Taken before the swap, because afterwards "config" leads to the new engine. It supplies the
    // settings that refused parts fall back to.
    DataSet current = get("config", nullptr, true);
    DBEngine* oldEngine = getEngineByName("config");
    // Holds the old engine until the outcome is known, so that it can be registered again.
    std::unique_ptr<DBEngine> oldOwned;
    PersistentDBEngine* newEngine = nullptr;
    std::unique_ptr<DBTransaction> txn;
    bool committed = false;
    try {
        // A file the constructor rejects throws here, while the registry is still untouched.
        std::unique_ptr<PersistentDBEngine> owned(
            new PersistentDBEngine(this, "config", fileName, 0, nullptr, false));
        PersistentDBEngine* loaded = owned.get();
        oldOwned = registerEngine("config", std::move(owned), true);
        newEngine = loaded;
        // The cast requires that the engine registered so far as "config" is a persistent one, as
        // set up by initPersistent().
        newEngine->init(*static_cast<PersistentDBEngine*>(oldEngine), problems);
        txn.reset(new DBTransaction(false, user, true));
        // Compared with nothing: the old configuration's references are
        // dropped with the index rebuilt below, and all of the new ones are
        // checked at commit.
        verifyRefs("/config", newEngine->get(), DataSet(), txn.get());
        set("/config", newEngine->get(), txn.get(), false);
        canonizeAll(txn.get(), &problems);
        if (verifyWithErrorHandling(txn.get(), current, problems)) {
            // A refused commit is turned into an exception so that it takes the same way back as
            // other failures.
            if (!commit(txn)) throw Exception(txn->getError());
            committed = true;
        }
    } catch (const Exception& e) {
        if (!newEngine || !txn) result.get("problems").add(DataSet(e.details().c_str()), -1, true);
        // The old engine was never replaced, so there is nothing to put back, and the failure is
        // not logged as an event either.
        if (!newEngine) return result;
        // Still set only if a verify call threw. It has to be cleared here, or the state dump
        // would go on naming that listener.
        DBListener* listener = mCurrentListener;
        if (listener) {
            DlogFunc(DLOG_ERROR, "Verify failed for listener %s (%s)", listener->name(), e.details().c_str());
            mCurrentListener = nullptr;
        } else {
            DlogFunc(DLOG_ERROR, "Internal import failure: %s", e.details().c_str());
        }
    }
    if (committed) {
        // The index still describes the old configuration, so it is emptied and filled again from
        // the new one.
        mRefHandler.clear();
        DBTransaction rebuild(false, "", false);
        initRefHandler(&rebuild);
        result.setAttribute("rc", DataSet(1));
        DBLogImportSucceeded(user);
        oldOwned.reset();
    } else {
        // The new engine goes with the registry entry it loses.
        registerEngine("config", std::move(oldOwned), true);
        DBLogImportFailed(user);
    }
    for (const std::string& p : problems) result.get("problems").add(DataSet(p.c_str()), -1, true);
    return result;
}

namespace {

// Appends text to a fixed buffer; async-signal-safe.
void appendText(char* out, size_t capacity, const char* text) {
    // The buffer must already hold a terminated string. Text that does not fit is cut, with one
    // byte kept for the terminator: with capacity 8 and "DB is " in place, one more character is
    // taken.
    size_t used = strlen(out);
    while (*text && used + 1 < capacity) out[used++] = *text++;
    out[used] = '\0';
}

}  // namespace

// Returns a member buffer, so the caller must not free it and the next call overwrites the text.
char* DB::whereWeAreAt() {
    const size_t capacity = sizeof mStateText;
    mStateText[0] = '\0';
    appendText(mStateText, capacity, "DB is ");
    // Both pointers are read once into locals, so the test and the later use see the same value. A
    // listener takes precedence over the phase, and the phase over the current operation.
    DBListener* listener = mCurrentListener;
    const char* phase = mPhase;
    // Keep room for the final line feed.
    if (listener) {
        // The import's verification sets the listener but not the phase, so phase can be null
        // here.
        appendText(mStateText, capacity - 1, phase ? phase : "");
        appendText(mStateText, capacity - 1, " a transaction at ");
        appendText(mStateText, capacity - 1, typeid(*listener).name());
    } else if (phase) {
        appendText(mStateText, capacity - 1, phase);
        appendText(mStateText, capacity - 1, " a transaction");
    } else if (!mCurrentOp.empty()) {
        appendText(mStateText, capacity - 1, mCurrentOp.c_str());
    } else {
        appendText(mStateText, capacity - 1, "not calling any transaction listener...");
    }
    // Uses the full capacity, so the line feed fits even after the text above was cut.
    appendText(mStateText, capacity, "\n");
    return mStateText;
}
