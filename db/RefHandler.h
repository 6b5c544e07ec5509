#pragma once

#include <string>
#include <vector>

#include "common/StrMultimap.h"
#include "db/DataSet.h"

class DB;
class DBTransaction;
class SchemaClass;
class Type;

// The database's index of references between objects: target key (the
// stored form of a reference, "#" and the path elements with the target's
// UUID last) to the paths of the fields that refer to it, in UUID form. It
// changes only at commit and at start-up; transactions collect their own
// additions and removals. Also deletes or clears the referrers of a deleted
// object (the deletion cascade). Main thread only.
class RefHandler {
public:
    // One step of a walk over the references inside a value.
    typedef void (RefHandler::*RefOp)(const std::string& referrer, DataSet ref, DBTransaction* txn);

    RefHandler() = default;
    RefHandler(const RefHandler&) = delete;
    RefHandler& operator=(const RefHandler&) = delete;

    void setDB(DB* db) { mDB = db; }

    // The value of a field of type at path (UUID form) changes from
    // oldValue to newValue; inArray: path is one element of a list field.
    void handleSet(const std::string& path, DataSet& newValue, DBTransaction* txn, const Type& type,
                   bool inArray, DataSet& oldValue);
    void handleSetScalar(const std::string& path, DataSet& newValue, DBTransaction* txn,
                         const Type& type, bool inArray, DataSet& oldValue);
    void handleSetClass(const std::string& path, DataSet& newValue, DBTransaction* txn,
                        SchemaClass* newClass, DataSet& oldValue, SchemaClass* oldClass);
    void handleSetClassArray(const std::string& path, DataSet& newList, DBTransaction* txn,
                             SchemaClass* cls, DataSet& oldList);
    void handleAdd(const std::string& listPath, DataSet& value, DBTransaction* txn, const Type& type,
                   const std::string& elementPath);
    void handleRemove(const std::string& listPath, DataSet& removed, DBTransaction* txn,
                      const Type& type, const std::string& elementPath);
    // Brings every reference inside value to stored form, recording nothing.
    void validateAll(const std::string& path, DataSet& value, DBTransaction* txn, const Type& type,
                     bool inArray);

    void iterateClass(SchemaClass* cls, const std::string& path, DataSet& object, DBTransaction* txn,
                      RefOp op);
    void addRef(const std::string& referrer, DataSet ref, DBTransaction* txn);
    void removeRef(const std::string& referrer, DataSet ref, DBTransaction* txn);
    void validateRef(const std::string& referrer, DataSet ref, DBTransaction* txn);
    // The stored form of ref; referrer is used in messages only.
    std::string validateRefString(const std::string& referrer, const std::string& ref,
                                  DBTransaction* txn);

    // Checks every reference txn adds, then takes txn's additions and
    // removals into the index. With tolerant, a reference that fails its
    // check is logged and left out instead of failing the whole.
    void handleCommit(DBTransaction* txn, bool tolerant = false);
    // The referrers of targetPath (UUID form) that begin with prefix,
    // committed ones adjusted by txn's pending changes.
    void getRefList(const std::string& targetPath, std::vector<std::string>& out, DBTransaction* txn,
                    const std::string& prefix);
    // object at path (UUID form) is deleted in txn: cascades to each of its
    // pending and committed referrers.
    void checkDeletedObject(const std::string& path, DataSet& object, DBTransaction* txn);

    // For the start-up walk: a reference that cannot be brought to stored
    // form is logged and skipped.
    void setTolerant(bool tolerant) { mTolerant = tolerant; }
    void clear() { mRefs = StrMultimap(); }
    const StrMultimap& getRefs() const { return mRefs; }

private:
    void recordRef(const char* what, const std::string& referrer, DataSet& ref, DBTransaction* txn,
                   bool adding);

    StrMultimap mRefs;
    DB* mDB = nullptr;  // the owner
    bool mTolerant = false;
};
