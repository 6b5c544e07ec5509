/*
 * Answers reads by having the DB construct an object for the first path element, and rejects set,
 * add and remove with one shared message.
 */
#include "db/DefaultsDBEngine.h"

#include "db/DB.h"
#include "db/DBException.h"

namespace {
const char kDefaultsNoUpdates[] = "Defaults DB does not support updates";
}

DataSet DefaultsDBEngine::get(std::vector<std::string>& path) {
    // This check must come before path[0], which is undefined for an empty vector.
    if (path.empty()) throw DBException("Defaults DB get - a schema class name must be supplied");
    return mDB->construct(path[0]);
}

DataSet DefaultsDBEngine::set(std::vector<std::string>&, DataSet) { throw DBException(kDefaultsNoUpdates); }

DataSet DefaultsDBEngine::add(std::vector<std::string>&, DataSet, int) {
    throw DBException(kDefaultsNoUpdates);
}

DataSet DefaultsDBEngine::remove(std::vector<std::string>&) { throw DBException(kDefaultsNoUpdates); }
