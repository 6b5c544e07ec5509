#pragma once

#include <string>
#include <vector>

#include "db/DataSet.h"

class DB;

// An engine keeps or computes one top-level subtree of the database, the
// one its name designates. path holds the elements after the engine's own
// name; empty means the engine's whole tree. Errors are DBExceptions.
// Main thread only.
class DBEngine {
public:
    DBEngine(DB* db, const std::string& name);
    DBEngine(const DBEngine&) = delete;
    DBEngine& operator=(const DBEngine&) = delete;
    virtual ~DBEngine();

    // The element at path: a handle into the engine's tree or a new value.
    virtual DataSet get(std::vector<std::string>& path) = 0;
    // Stores value at path; returns what DataSet::set returns.
    virtual DataSet set(std::vector<std::string>& path, DataSet value) = 0;
    // Inserts value into the list at path at pos (-1 appends); returns the
    // new element's index as a scalar.
    virtual DataSet add(std::vector<std::string>& path, DataSet value, int pos) = 0;
    // Removes the element at path and returns it.
    virtual DataSet remove(std::vector<std::string>& path) = 0;
    // Writes the engine's data out, if it keeps any outside memory.
    virtual void flush() = 0;
    // Whether changes are in force that the last flush could not store.
    virtual bool holdsUnstored() const { return false; }

    // Whether a commit may hand this engine one added or removed list
    // element at a time (storeElement, dropElement) instead of the list.
    virtual bool keepsElements() const { return false; }
    // Stores element into the list at path at pos (-1 appends).
    virtual void storeElement(std::vector<std::string>& path, DataSet element, int pos);
    // Removes the list element at path.
    virtual void dropElement(std::vector<std::string>& path);

    const std::string& getName() const { return mName; }

protected:
    DB* mDB;  // the owner
    std::string mName;
};
