#pragma once

#include <string>

class DB;
class DBTransaction;

// The database's index of references between objects, target to referring
// paths. Main thread only.
//
// NOT YET BUILT: references are not checked, indexed or resolved; every
// operation here and the reference functions of DB (db/DBRefs.cpp) leave
// values and transactions as they are.
class RefHandler {
public:
    RefHandler() = default;
    RefHandler(const RefHandler&) = delete;
    RefHandler& operator=(const RefHandler&) = delete;

    void setDB(DB* db) { mDB = db; }

    // Takes the transaction's reference changes into the index.
    void handleCommit(DBTransaction* txn);
    // The stored form of ref; referrer is used in messages only.
    std::string validateRefString(const std::string& referrer, const std::string& ref,
                                  DBTransaction* txn);

private:
    DB* mDB = nullptr;  // the owner
};
