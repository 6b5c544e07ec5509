#pragma once

#include <string>
#include <vector>

#include "db/DataSet.h"

class DB;
class DBTransaction;

// A module's follower of a configuration path. Every commit that touches
// the path asks it to canonize, then verify (a veto stops the commit) and,
// once stored, apply the data. path is always the registered path and data
// the whole value there. The defaults change nothing and accept. The module
// owns its listener; the database never deletes one. Called on the main
// thread only.
class DBListener {
public:
    virtual ~DBListener() = default;

    // Normalises the pending data, recording corrections in txn; true when
    // something changed. problems, when given, collects texts for the user.
    virtual bool canonize(DB* /*db*/, DBTransaction* /*txn*/, const std::string& /*path*/, DataSet /*data*/,
                          std::vector<std::string>* /*problems*/) {
        return false;
    }
    // False vetoes the commit; set the reason with txn->setError first.
    virtual bool verify(DB* /*db*/, DBTransaction* /*txn*/, const std::string& /*path*/, DataSet /*data*/) {
        return true;
    }
    // Takes the stored data into effect.
    virtual void apply(DB* /*db*/, DBTransaction* /*txn*/, const std::string& /*path*/, DataSet /*data*/) {
    }
    // Adapts data written by another firmware version.
    virtual void migrate(DB* /*db*/, DBTransaction* /*txn*/, const std::string& /*path*/, DataSet /*data*/,
                         unsigned int /*oldVersion*/, unsigned int /*newVersion*/) {
    }
    // Names the listener in log lines.
    virtual const char* name() = 0;
};
