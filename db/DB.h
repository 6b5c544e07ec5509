#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/SignalSafeText.h"
#include "common/case_insensitive_less.h"
#include "db/CommandListenerRegistry.h"
#include "db/DBEventRelay.h"
#include "db/DBTransaction.h"
#include "db/DataSet.h"
#include "db/RefHandler.h"

class DBEngine;
class DBListener;
class DBPersistenceHelper;
class Field;
class GenericLogger;
class Schema;
class TiXmlDocument;
class Type;

// The process-wide configuration database: a tree of DataSet values under
// '/'-separated paths whose first element names an engine (config, status,
// defaults, proc, logs). Paths and values are checked against the schema;
// writes collect in a DBTransaction and reach the engines at commit, after
// the listeners registered on the touched paths have canonized and verified
// them; after storing, the listeners apply them.
// Main thread only: it takes no lock. (The phase and the current listener
// are atomics so that a signal handler on the main thread may read them.)
class DB {
public:
    // A listener and the path it follows.
    struct RegListener {
        RegListener(const std::string& p, DBListener* l) : path(p), listener(l) {}
        bool operator==(const RegListener& other) const {
            return listener == other.listener && path == other.path;
        }
        std::string path;
        DBListener* listener;  // owned by its module
    };

    // The database, built on first call from the schema in ZYLOR_ETCDIR.
    // It lives until the process ends.
    static DB* instance();
    static bool isInit() { return mInstance != nullptr; }

    // Loads "schema.xml" from ZYLOR_ETCDIR and registers the status,
    // defaults and proc engines. While it exists its schema is the
    // process-wide one and its events go out through it.
    DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;
    ~DB();

    Schema* getSchema() { return mSchema.get(); }

    // Engines. The registry owns what it holds; replacing hands the old
    // engine back to the caller (null when there was none).
    std::unique_ptr<DBEngine> registerEngine(const std::string& name,
                                             std::unique_ptr<DBEngine> engine, bool replace);
    // Found without regard to case.
    DBEngine* getEngineByName(const std::string& name);
    // The field of class "Device" named name (exact case).
    Field* getEngineField(const std::string& name);

    // Reading. get returns a private copy with txn's pending changes laid
    // over it (txn may be null); a path beginning with '#' is a reference.
    DataSet getFromEngine(const std::string& path);
    DataSet get(const std::string& path, DBTransaction* txn, bool resolveRefs);
    DataSet query(const std::string& path, const std::string& query, DBTransaction* txn);
    DataSet querySingle(const std::string& path, const std::string& query, DBTransaction* txn);

    // Writing: each records its change in txn (with a null txn it only
    // checks). A call that throws leaves txn as it was.
    std::string set(const std::string& path, DataSet data, DBTransaction* txn, bool checkRefs);
    std::string add(const std::string& listPath, DataSet element, DBTransaction* txn, int index);
    DataSet remove(const std::string& path, DBTransaction* txn);

    // Schema help.
    bool validate(const std::string& path, DataSet& data);
    Field* getFieldFromPath(const std::string& path, bool& isArrayElement);
    int hasArrayInPath(const std::string& path);
    std::string updatePath(const std::string& path, DataSet& data);
    DataSet construct(const std::string& classId) const;
    DataSet constructFromPath(const std::string& path);

    // Transactions, listeners and commit.
    std::unique_ptr<DBTransaction> startTransaction(const std::string& user);
    void registerListener(const std::string& path, DBListener& listener);
    void unregisterListener(const std::string& path, DBListener& listener);
    // True: stored and applied, and txn is reset. False: vetoed, txn stays
    // with its error text. An exception (a plain Exception) leaves txn too.
    bool commit(std::unique_ptr<DBTransaction>& txn);
    // Whether the last commit that returned true left a change of its own
    // in force but not stored (the store full or refused, event 40003): an
    // answer to a user must not call it saved.
    bool lastCommitUnstored() const { return mLastCommitUnstored; }
    // What a user is told then.
    static const char kNotStored[];
    void canonizeAll(DBTransaction* txn, std::vector<std::string>* problems);
    // True when an engine that txn changed holds changes the flush could
    // not store.
    bool saveAndFlush(DBTransaction* txn, bool flush);
    void setDataImage(const std::string& path, DataSet& data);
    bool matchListenerWithPath(DBTransaction::Changes::iterator change,
                               const RegListener& registration);
    void applyChangeToListener(DBListener* listener, DBTransaction* txn, std::string path,
                               DataSet data);
    void reportUnexpectedApplyException(const char* kind, const char* message,
                                        const char* listenerName);
    void notifyAllListeners(bool isInit);
    // Sets one path in a transaction of its own; failures are only logged.
    void setWithTransaction(const std::string& path, DataSet data);

    // Events.
    void setGenericLogger(GenericLogger* logger) { mEvents.setGenericLogger(logger); }
    void Log(int code, const std::string& object, const std::string& params) {
        mEvents.Log(code, object, params);
    }

    // References between objects.
    RefHandler& getRefHandler() { return mRefHandler; }
    // path with every list step that selects an object turned into that
    // object's UUID (lastUUID for the last step, when given).
    std::string uuidPath(const std::string& path, DBTransaction* txn, const std::string& lastUUID);
    // Turns the references inside value, read at path, into display form.
    void changeRefs(const std::string& path, DataSet& value, DBTransaction* txn);
    void changeRefs(const Type& type, bool inArray, DataSet value, DBTransaction* txn);
    void changeSingleRef(DataSet ref, DBTransaction* txn);
    void verifyRefs(const std::string& path, DataSet newValue, DataSet oldValue,
                    DBTransaction* txn);
    void verifyRefAdd(const std::string& listPath, DataSet& value, DBTransaction* txn,
                      std::string& elementPath);
    void verifyRefRemove(const std::string& elementPath, const std::string& listPath,
                         DataSet& removed, DBTransaction* txn);
    // Builds the index from the stored configuration at start-up.
    void initRefHandler(DBTransaction* txn);
    // The paths that refer to the object at path.
    void getRefList(std::vector<std::string>& out, const std::string& path, DBTransaction* txn,
                    const std::string& prefix);
    // The deletion cascade: deals with one referrer of a deleted target.
    void removeCascade(const std::string& referrer, const std::string& target, DBTransaction* txn);
    void removeUpPath(const std::string& path, DBTransaction* txn);

    // Command listeners, by class, method and path prefix.
    void registerCommandListener(const std::string& classId, const std::string& method,
                                 CommandListener* listener, eCmdPermType permission,
                                 const std::string& prefix);
    void unregisterCommandListener(const std::string& classId, const std::string& method,
                                   const std::string& prefix);
    // The listener, access kind, class and stored data for running method
    // on the object at path; params are checked against the method.
    void getExecParams(const std::string& path, const std::string& method, DataSet* params,
                       eCmdPermType& permission, CommandListener*& listener,
                       std::string& classId, DataSet& object);
    // Runs a command without any access check.
    DataSet executeCommand(const std::string& path, const std::string& method, DataSet* params,
                           const std::string& user);

    // Start-up, migration and import.
    // Creates the "config" engine from store's file and introduces the
    // stored configuration to every listener.
    void initPersistent(unsigned int version, DBPersistenceHelper* store);
    void migrateListeners(unsigned int oldVersion, unsigned int newVersion);
    // An import's verify phase; falls back to the current setting of a
    // listener that vetoes its new data.
    bool verifyWithErrorHandling(DBTransaction* txn, DataSet& current,
                                 std::vector<std::string>& problems);
    // Replaces the configuration by fileName's: "rc" 1 when committed, and
    // the "problems" found.
    DataSet import(const std::string& fileName, const std::string& user);
    // The state text for the SIGUSR1 dump; safe in a signal handler that
    // interrupted the main thread.
    char* whereWeAreAt();

    const char* getPhase() const { return mPhase.load(); }
    DBListener* getCurrentListener() const { return mCurrentListener.load(); }

private:
    typedef std::map<std::string, std::unique_ptr<DBEngine>, case_insensitive_less> Engines;

    // The first change of txn that matches registration, or txn->end().
    DBTransaction::Changes::iterator firstMatch(DBTransaction* txn, const RegListener& registration);
    // Calls the registration's listener with the current listener set.
    bool canonizeOne(const RegListener& registration, DBTransaction* txn,
                     std::vector<std::string>* problems);
    void applyAll(DBTransaction* txn);
    // Records part, read with its references shown by key, back at path in
    // txn with the references in their stored form.
    void keepCurrentSetting(const std::string& path, DataSet part, DBTransaction* txn);

    // A stored list of objects that a transaction may change one element
    // at a time: no change covers or lies inside it but element changes.
    struct ElementList {
        DataSet stored;  // the engine's own list, not a copy
        std::string keyName;
        bool caseSensitive = false;
    };
    bool elementList(const std::string& listPath, DBTransaction* txn, ElementList& out);
    // Adds or finds and removes one element without a copy of the list;
    // false leaves the work to the whole-list way.
    bool addElement(const std::string& listPath, DataSet& element, DBTransaction* txn, int index,
                    std::string& elementPath);
    bool findRemoved(const std::string& listPath, std::string& step, DBTransaction* txn,
                     ElementList& list, DataSet& removed);
    void applyElementChange(const DBTransaction::SubTreeChange& change);

    static DB* mInstance;

    std::vector<RegListener> mListeners;
    Engines mEngines;
    std::unique_ptr<TiXmlDocument> mSchemaDoc;
    std::unique_ptr<Schema> mSchema;
    RefHandler mRefHandler;
    DBEventRelay mEvents;
    bool mLastCommitUnstored = false;
    std::atomic<const char*> mPhase{nullptr};
    std::atomic<DBListener*> mCurrentListener{nullptr};
    // "get " and a path, "executing " and a method; read by the signal dump.
    SignalSafeText mCurrentOp;
    CommandListenerRegistry mCommandListeners;
    char mStateText[1000] = {};
};
