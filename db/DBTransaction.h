#pragma once

#include <string>
#include <vector>

#include "common/StrMultimap.h"
#include "db/DataSet.h"

class NASSession;

// The change set of one database transaction: the pending subtrees in the
// order recorded, the references they add and drop, the user and the error
// text of a vetoing listener. Changes are matched by whole path elements,
// so "/config/backup" neither covers nor merges with "/config/backupSets".
// Main thread only.
class DBTransaction {
public:
    // A change replaces the subtree at path, or adds or removes one element
    // of the list at path without a copy of the rest of the list.
    enum Kind { SET, ADD_ELEMENT, REMOVE_ELEMENT };

    struct SubTreeChange {
        SubTreeChange(const std::string& p, DataSet d) : path(p), data(d) {}
        std::string path;  // "/" and the elements; never ends in '/' unless it is "/"
        DataSet data;      // NullDataSet: the subtree is to have no value;
                           // for an element change the element (as removed)
        Kind kind = SET;
        int position = -1;      // where an added element goes (-1: at the end)
        std::string keyName;    // the list's primary key; empty: by UUID only
        bool caseSensitive = false;

        bool isElement() const { return kind != SET; }
        // The element is the one that the path step names (key or UUID).
        bool names(const std::string& step) const;
    };
    typedef std::vector<SubTreeChange> Changes;

    // Undoes every change a database operation recorded when the operation
    // fails part-way. Only the outermost savepoint of a nested operation
    // restores; inner ones leave that to it.
    class Savepoint {
    public:
        explicit Savepoint(DBTransaction* txn);
        Savepoint(const Savepoint&) = delete;
        Savepoint& operator=(const Savepoint&) = delete;
        // Restores the state of construction unless release() was called.
        ~Savepoint();
        void release() { mReleased = true; }

    private:
        friend class DBTransaction;
        DBTransaction* mTxn;
        bool mOutermost = false;
        bool mReleased = false;
        Changes mChanges;
        StrMultimap mRefsAdded;
        StrMultimap mRefsRemoved;
    };

    DBTransaction(bool isInit, const std::string& user, bool isImport);
    DBTransaction(const DBTransaction&) = delete;
    DBTransaction& operator=(const DBTransaction&) = delete;
    ~DBTransaction();

    // Records data at path: replaces a change at the same path, is stored
    // inside a change that covers path, or replaces every change that path
    // covers (the first keeps its place).
    void addChange(const std::string& path, DataSet data);
    // Records that element joins (at position; -1 appends) or leaves the
    // list at listPath, whose primary key is keyName (empty: none) and
    // compares as caseSensitive says. The caller has checked it against
    // the list; the element is stored as given.
    void addElementChange(const std::string& listPath, Kind kind, DataSet element, int position,
                          const std::string& keyName, bool caseSensitive);
    // Lays every pending change over data, the value read at path, in the
    // order recorded.
    void mergeChanges(const std::string& path, DataSet& data) const;
    // A change lies at, above or below path.
    bool hasChanged(const std::string& path) const;
    // A change lies at or above path (an element change at a list above
    // path counts only through listAbove).
    bool hasBeenReplaced(const std::string& path) const;
    // How the element changes at a list above path bear on what path reads.
    struct ElementRead {
        enum How { NONE, WHOLE_LIST, ADDED, REMOVED } how = NONE;
        std::string listPath;  // WHOLE_LIST: read path from the whole list here
        const SubTreeChange* change = nullptr;  // ADDED, REMOVED: the element's last change
        std::string step;  // the step below the list that names the element
        std::string rest;  // the steps after it, without a leading '/'
    };
    ElementRead elementRead(const std::string& path) const;
    // Only element changes, if any, lie at listPath; none above or below it.
    bool onlyElementChangesAt(const std::string& listPath) const;

    void setError(const char* text);
    void setErrorFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string& getError() { return mError; }
    const std::string& getUsername() const { return mUser; }
    bool isInit() const { return mInit; }
    bool isImport() const { return mImport; }
    void setSession(NASSession* session) { mSession = session; }
    NASSession* getSession() const { return mSession; }

    bool isEmpty() const { return mChanges.empty(); }
    Changes::iterator begin() { return mChanges.begin(); }
    Changes::iterator end() { return mChanges.end(); }
    Changes::const_iterator begin() const { return mChanges.begin(); }
    Changes::const_iterator end() const { return mChanges.end(); }
    void clear() { mChanges.clear(); }

    // Pending references, target key to referrer path.
    StrMultimap& getRefsAdded() { return mRefsAdded; }
    StrMultimap& getRefsRemoved() { return mRefsRemoved; }

    // The canonical form of a database path: "/" and its non-empty
    // elements joined by "/" ("/" alone for none).
    static std::string normalizePath(const std::string& path);
    // inner lies at or below outer (both canonical), by whole elements.
    static bool covers(const std::string& outer, const std::string& inner);
    // The part of inner below outer, without a leading '/'.
    static std::string relativePath(const std::string& outer, const std::string& inner);

private:
    // Gives a change a private tree before it is written into while a
    // savepoint may still need the shared one.
    void detachForWrite(SubTreeChange& change);

    std::string mUser;
    std::string mError;
    bool mInit;
    bool mImport;
    Changes mChanges;
    StrMultimap mRefsAdded;
    StrMultimap mRefsRemoved;
    NASSession* mSession = nullptr;  // owned by the session manager
    Savepoint* mSavepoint = nullptr;  // the outermost live one
};
