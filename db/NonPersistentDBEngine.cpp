/*
 * Holds an engine's whole tree in one DataSet in memory and passes each path operation on to it.
 */
#include "db/NonPersistentDBEngine.h"

#include "db/DB.h"
#include "db/Field.h"
#include "db/SchemaClass.h"

NonPersistentDBEngine::NonPersistentDBEngine(DB* db, const std::string& name)
    : DBEngine(db, name) {
    Field* field = mDB->getEngineField(name);
    mData = mDB->construct(field->getType().getClass(nullptr)->getId());
}

DataSet NonPersistentDBEngine::get(std::vector<std::string>& path) { return mData.get(path); }

DataSet NonPersistentDBEngine::set(std::vector<std::string>& path, DataSet value) {
    if (path.empty()) {
        mData = value;
        return mData;
    }
    return mData.set(path, value);
}

DataSet NonPersistentDBEngine::add(std::vector<std::string>& path, DataSet value, int pos) {
    // The clone keeps the caller's object separate from the tree, whereas set passes on the value
    // it was given.
    return DataSet(mData.add(path, value.clone(), pos));
}

DataSet NonPersistentDBEngine::remove(std::vector<std::string>& path) { return mData.remove(path); }
