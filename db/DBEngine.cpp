/*
 * Lets an engine serve single-element commits through its own add and remove, whose results are
 * dropped.
 */
#include "db/DBEngine.h"

DBEngine::DBEngine(DB* db, const std::string& name) : mDB(db), mName(name) {}

DBEngine::~DBEngine() = default;

void DBEngine::storeElement(std::vector<std::string>& path, DataSet element, int pos) {
    add(path, element, pos);
}

void DBEngine::dropElement(std::vector<std::string>& path) {
    remove(path);
}
