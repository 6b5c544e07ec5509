// The predefined "db" commands that a session runs on the database itself.

#include <string>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"

namespace {

// Adds the separator without looking at either part, so relative paths are given without a leading
// slash: /config and services give /config/services.
std::string fullPath(const std::string& path, const std::string& relative) {
    return path + "/" + relative;
}

// Counts the exec-multi commands open on a session.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : mDepth(depth) { ++mDepth; }
    // Runs on an exception too, so a refused or failed command still gives back its level.
    ~DepthGuard() { --mDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& mDepth;
};

}  // namespace

// Names and type are compared exactly, so the type DB is refused where db passes. The parameter
// check comes before the name check, so an unknown command without a parameter is reported as
// lacking one.
DataSet NASSession::executePredefined(const char* path, const std::string& name, DataSet* param,
                                      const std::string& type) {
    if (type != "db") throw Exception("Unknown command type" + type);
    if (!param) throw Exception("DB command requires a parameter");
    if (name == "add") return cmdAdd(path, param);
    if (name == "remove-multi") return cmdRemoveMulti(path, param);
    if (name == "get-multi") return cmdGetMulti(path, param);
    if (name == "join-by-primarykey") return cmdJoinByPrimaryKey(path, param);
    if (name == "exec-multi") return cmdExecMulti(path, param);
    if (name == "query") return cmdQuery(path, param);
    if (name == "import") return cmdImport(param);
    if (name == "validate") return validate(path, param);
    throw DBException("Unknown DB command " + name, DBEX_GENERIC, "", name, "command");
}

DataSet NASSession::cmdAdd(const std::string& path, DataSet* param) {
    requireAccess(CMD_PERM_WRITE);
    std::string added = add(path.c_str(), param);
    return DataSet(added.c_str());
}

// The access check stands before the loop, so an empty list is refused too. An exception midway
// loses the result list but leaves the earlier removals in the session's transaction.
DataSet NASSession::cmdRemoveMulti(const std::string& path, DataSet* param) {
    requireAccess(CMD_PERM_WRITE);
    DataSet result(DataSet::LIST, nullptr, nullptr, false);
    for (DataSet::Iterator it = param->begin(); it != param->end(); ++it) {
        DataSet removed = remove(fullPath(path, (*it).value()).c_str());
        result.add(removed, -1);
    }
    return result;
}

// Each value is keyed by its full path, not the relative one asked for: serverName read at
// /config/services is found under /config/services/serverName.
DataSet NASSession::cmdGetMulti(const std::string& path, DataSet* param) {
    requireAccess(CMD_PERM_READ);
    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    for (DataSet::Iterator it = param->begin(); it != param->end(); ++it) {
        std::string full = fullPath(path, (*it).value());
        result.set(full.c_str(), get(full.c_str()));
    }
    return result;
}

DataSet NASSession::cmdJoinByPrimaryKey(const std::string& path, DataSet* param) {
    requireAccess(CMD_PERM_READ);
    std::vector<std::pair<std::string, DataSet> > lists;
    for (DataSet::Iterator it = param->begin(); it != param->end(); ++it) {
        DataSet entry = *it;
        std::string listName = entry.get("name").value();
        lists.emplace_back(listName, get(fullPath(path, entry.get("path").value()).c_str()));
    }
    return DataSet::joinListsByPrimaryKey(lists);
}

// Has no access check of its own, since each entry runs through execute and is checked as a
// command in its own right. An exception from one entry drops the results gathered so far.
DataSet NASSession::cmdExecMulti(const std::string& path, DataSet* param) {
    DepthGuard depth(mExecMultiDepth);
    // The guard has already counted this command. With the limit at 8 the eighth nested command
    // sees 8 and runs, while the ninth sees 9 and throws, and its guard takes the count back to 8.
    if (mExecMultiDepth > kMaxExecMultiDepth)
        throw Exception("exec-multi commands may nest at most " +
                        std::to_string(kMaxExecMultiDepth) + " deep");
    DataSet result(DataSet::OBJECT, nullptr, nullptr, false);
    for (DataSet::Iterator it = param->begin(); it != param->end(); ++it) {
        DataSet entry = *it;
        std::string entryName = entry.get("name").value();
        std::string full = fullPath(path, entry.get("path").value());
        DataSet command = entry.get("command");
        result.set(entryName.c_str(), execute(full.c_str(), &command));
    }
    return result;
}

DataSet NASSession::cmdQuery(const std::string& path, DataSet* param) {
    requireAccess(CMD_PERM_READ);
    DataSet context;
    // Strict validation comes first, so a parameter without its value is refused before a query
    // text is built. With key path and value /vol1/films that text is path=/vol1/films.
    mDB->getSchema()->getClass("DBQueryParam")->validate(*param, nullptr, TypeInterface::EH_STRICT,
                                                         context, nullptr);
    std::string q = param->get("key").value() + "=" + param->get("value").value();
    return query(path.c_str(), q.c_str());
}

// An import replaces the whole configuration, so it needs write access
// like any other change.
DataSet NASSession::cmdImport(DataSet* param) {
    requireAccess(CMD_PERM_WRITE);
    // Goes to the database directly, not through the session's transaction, so changes pending
    // there stay pending.
    return mDB->import(param->get("file").value(), mUser);
}
