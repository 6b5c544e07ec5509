#pragma once

#include <map>
#include <string>

#include "common/case_insensitive_less.h"
#include "db/DBEngine.h"

class Field;
class ProcHandler;

// Values computed on request ("proc"): modules register a ProcHandler for a
// path, which answers that path and every path below it. Nothing is
// cached. Main thread only.
class ProcDBEngine : public DBEngine {
public:
    ProcDBEngine(DB* db, const std::string& name);

    // Registers handler (not owned) for path, which must begin with the
    // engine's prefix, be known to the schema and cross no list. False,
    // with the map unchanged, when path is refused or lies at, above or
    // below a registered path.
    bool registerHandler(const std::string& path, ProcHandler* handler);
    // Takes out every path of handler, for a handler that goes before the
    // database does.
    void unregisterHandler(ProcHandler* handler);

    DataSet get(std::vector<std::string>& path) override;
    DataSet set(std::vector<std::string>& path, DataSet value) override;
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override;
    DataSet remove(std::vector<std::string>& path) override;
    void flush() override {}

    // The object at relPath, which lies above registered paths, holding the
    // value of every handler below it.
    DataSet getPrefixTree(const std::string& relPath, Field* field);

private:
    typedef std::map<std::string, ProcHandler*, case_insensitive_less> Handlers;

    // Keys are paths relative to the prefix; matched by whole elements, so
    // "backup" answers "backup/x" but not "backupSets".
    static bool keyCovers(const std::string& outer, const std::string& inner);
    // The handler's value at fullPath, checked against the schema.
    DataSet supplyChecked(ProcHandler* handler, const std::string& fullPath);

    Handlers mHandlers;  // the handlers belong to their modules
    std::string mPrefix;
};
