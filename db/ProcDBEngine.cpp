/*
 * Answers reads of computed values by sending a path to the handler registered at or above it.
 * Registration refuses overlapping keys, so a read finds at most one such handler. A path that
 * lies above registered ones gets an object assembled from the handlers below it, and any other
 * path gets the schema default. Handler values pass through DB::validate on the way out, and
 * updates are refused with an exception.
 */
#include "db/ProcDBEngine.h"

#include <iterator>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/Field.h"
#include "db/ProcHandler.h"
#include "db/SchemaClass.h"

ProcDBEngine::ProcDBEngine(DB* db, const std::string& name)
    : DBEngine(db, name), mPrefix("/" + name + "/") {}

bool ProcDBEngine::keyCovers(const std::string& outer, const std::string& inner) {
    // The empty path is the engine's root and covers every key.
    if (outer.empty()) return true;
    // An inner shorter than outer fails here, so the index below stays within the string.
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool ProcDBEngine::registerHandler(const std::string& path, ProcHandler* handler) {
    if (!StringUtils::startsWith(path, mPrefix)) {
        DlogFunc(DLOG_ERROR, "ProcDBEngine::registerHandler called with path %s, which doesn't start with %s",
                 path.c_str(), mPrefix.c_str());
        return false;
    }
    bool isArrayElement = false;
    try {
        mDB->getFieldFromPath(path, isArrayElement);
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s", "registerHandler", __LINE__, e.details().c_str());
        return false;
    }
    if (isArrayElement || mDB->hasArrayInPath(path) != 0) {
        DlogFunc(DLOG_ERROR, "%s:%d - %s : %s", "registerHandler", __LINE__,
                 "Registering on Array indexes are not allowed", path.c_str());
        return false;
    }
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, "/");
    // The engine's own name is dropped: with the name proc, /proc/a/b is kept as a/b, the form in
    // which get() looks it up.
    std::string key = StringUtils::untokenize(elements.begin() + 1, elements.end(), "/");
    // Keys that differ only in case are one key.
    if (mHandlers.count(key)) return false;
    // Tested both ways, since a new key may lie above an old one as well as below it.
    for (const auto& entry : mHandlers)
        if (keyCovers(entry.first, key) || keyCovers(key, entry.first)) return false;
    mHandlers[key] = handler;
    return true;
}

void ProcDBEngine::unregisterHandler(ProcHandler* handler) {
    for (Handlers::iterator it = mHandlers.begin(); it != mHandlers.end();)
        it = it->second == handler ? mHandlers.erase(it) : std::next(it);
}

DataSet ProcDBEngine::supplyChecked(ProcHandler* handler, const std::string& fullPath) {
    DataSet value = handler->supply(fullPath);
    mDB->validate(fullPath, value);
    return value;
}

DataSet ProcDBEngine::get(std::vector<std::string>& path) {
    std::string relPath = StringUtils::untokenize(path.begin(), path.end(), "/");
    std::string fullPath = mPrefix + relPath;
    bool isArrayElement = false;
    Field* field = mDB->getFieldFromPath(fullPath, isArrayElement);
    bool below = false;
    for (const auto& entry : mHandlers) {
        // An exact match satisfies both tests; this one comes first, so the handler answers for
        // itself.
        if (keyCovers(entry.first, relPath)) return supplyChecked(entry.second, fullPath);
        if (keyCovers(relPath, entry.first)) below = true;
    }
    if (below) return getPrefixTree(relPath, field);
    DataSet* def = field->getDefault();
    return def ? *def : DataSet();
}

DataSet ProcDBEngine::getPrefixTree(const std::string& relPath, Field* field) {
    if (!field->getType().isClass()) throw DBException("ProcDBEngine::getPrefixTree - Invalid path");
    DataSet result = field->getType().getClass(nullptr)->construct();
    for (const auto& entry : mHandlers) {
        if (!keyCovers(relPath, entry.first)) continue;
        // For relPath a and key a/b/c, the handler is asked for the full path and its value goes
        // in at /b/c; for an empty relPath the whole key is used.
        DataSet value = supplyChecked(entry.second, mPrefix + entry.first);
        // set() stores a copy.
        result.set(entry.first.substr(relPath.size()).c_str(), value);
    }
    return result;
}

namespace {
const char kProcNoUpdates[] = "PROC DB does not support this functionality";
}

DataSet ProcDBEngine::set(std::vector<std::string>&, DataSet) { throw DBException(kProcNoUpdates); }

DataSet ProcDBEngine::add(std::vector<std::string>&, DataSet, int) { throw DBException(kProcNoUpdates); }

DataSet ProcDBEngine::remove(std::vector<std::string>&) { throw DBException(kProcNoUpdates); }
