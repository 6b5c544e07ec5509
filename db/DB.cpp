// The database object, its engine registry, path typing, reads and writes.
#include "db/DB.h"

#include <strings.h>

#include <cstdlib>

#include <tinyxml.h>

#include "common/Dlog.h"
#include "common/MainThread.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DBEngine.h"
#include "db/DBException.h"
#include "db/DefaultsDBEngine.h"
#include "db/Field.h"
#include "db/NonPersistentDBEngine.h"
#include "db/ProcDBEngine.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/XmlTree.h"

DB* DB::mInstance = nullptr;

namespace {

const char kEmptyPath[] = "Empty DB name specified";

}  // namespace

// Made on first use. When the constructor throws, mInstance stays null and the next call tries
// again.
DB* DB::instance() {
    // Deliberately never deleted: modules keep pointers into it until exit.
    if (!mInstance) mInstance = new DB();
    return mInstance;
}

DB::DB() {
    mRefHandler.setDB(this);
    XmlTree::prepareParsing();

    const char* dir = getenv("ZYLOR_ETCDIR");
    if (!dir || !*dir) throw DBException("Can't load schema: ZYLOR_ETCDIR is not set");
    std::string file = StringUtils::concatPath(dir, "schema.xml");
    // The document is a member because the schema is built on its root element, so it has to be
    // loaded first.
    mSchemaDoc.reset(new TiXmlDocument());
    Schema::loadFile(*mSchemaDoc, file);
    mSchema.reset(new Schema(mSchemaDoc->FirstChildElement()));

    // Remembered for the catch block below. The engines come after the schema because
    // registerEngine looks their names up in it.
    Schema* previousSchema = Schema::current();
    DBEventRelay* previousEvents = DBEventRelay::current();
    Schema::setCurrent(mSchema.get());
    DBEventRelay::setCurrent(&mEvents);
    try {
        registerEngine("status", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(this, "status")),
                       false);
        registerEngine("defaults", std::unique_ptr<DBEngine>(new DefaultsDBEngine(this, "defaults")),
                       false);
        registerEngine("proc", std::unique_ptr<DBEngine>(new ProcDBEngine(this, "proc")), false);
    } catch (...) {
        // No destructor runs: hand the process-wide pointers back first.
        Schema::setCurrent(previousSchema);
        DBEventRelay::setCurrent(previousEvents);
        throw;
    }
}

DB::~DB() {
    // Engines may still read the schema while they go.
    mEngines.clear();
    // Takes back only pointers that still lead here; if another database has put in its own since,
    // that one stays.
    if (Schema::current() == mSchema.get()) Schema::setCurrent(nullptr);
    if (DBEventRelay::current() == &mEvents) DBEventRelay::setCurrent(nullptr);
    if (mInstance == this) mInstance = nullptr;
}

// The name has to be a field of schema class Device. Returns the engine that was replaced, now
// owned by the caller, or null when the name was free. With replace false a taken name throws and
// the map stays as it was.
std::unique_ptr<DBEngine> DB::registerEngine(const std::string& name,
                                             std::unique_ptr<DBEngine> engine, bool replace) {
    try {
        getEngineField(name);
    } catch (const DBException& e) {
        throw DBException("Name \"" + name + "\" is not allowed for DB engine", e);
    }
    std::unique_ptr<DBEngine> old;
    Engines::iterator it = mEngines.find(name);
    if (it != mEngines.end()) {
        if (!replace) throw DBException("Another DB engine is already registered on name " + name);
        // Moved out first, since erase would destroy the engine meant for the caller. The entry
        // itself has to go because emplace does not overwrite.
        old = std::move(it->second);
        mEngines.erase(it);
    }
    mEngines.emplace(name, std::move(engine));
    return old;
}

DBEngine* DB::getEngineByName(const std::string& name) {
    Engines::iterator it = mEngines.find(name);
    if (it == mEngines.end()) throw DBException("No DB engine for DB \"" + name + "\"");
    return it->second.get();
}

// The top level of the data is an object of class Device, so the first step of a path is both a
// field of it and the name of an engine.
Field* DB::getEngineField(const std::string& name) {
    return mSchema->getClass("Device")->getField(name);
}

// The first step picks the engine and the rest is handed to it: /status/a/b asks engine "status"
// for a and b.
DataSet DB::getFromEngine(const std::string& path) {
    RS_ASSERT_MAIN_THREAD();
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.empty()) throw DBException(kEmptyPath);
    DBEngine* engine = getEngineByName(elements[0]);
    elements.erase(elements.begin());
    // Left set by an exception, so the state dump shows the read that failed.
    mCurrentOp.set("get ", path);
    DataSet result = engine->get(elements);
    mCurrentOp.clear();
    return result;
}

// Chooses the source by what the transaction did to the element on the way to path: the merged
// list, nothing, the added data, or the engine's data with changes laid over it. The clones keep
// merging and reference handling away from the source.
DataSet DB::get(const std::string& path, DBTransaction* txn, bool resolveRefs) {
    DataSet result;
    std::string p = path;
    // The form with # separators is accepted too: "#config#tasks" is read as "/config/tasks".
    if (!p.empty() && p[0] == '#') p = StringUtils::replaceChar(p, '#', '/');
    DBTransaction::ElementRead element;
    if (txn) element = txn->elementRead(p);
    if (element.how == DBTransaction::ElementRead::WHOLE_LIST) {
        // Positions count what the transaction added and removed.
        std::string rest = DBTransaction::relativePath(element.listPath, DBTransaction::normalizePath(p));
        // The inner read leaves references alone, because they are handled once at the end, for
        // the path that was asked for.
        result = get(element.listPath, txn, false).get(rest).clone();
    } else if (element.how == DBTransaction::ElementRead::REMOVED) {
        // As a read of the list without the element finds it.
        if (!element.change->keyName.empty()) throw NoSuchKeyEx(element.change->keyName, element.step);
        // In a list without key, reading the removed element itself gives an empty result; only a
        // step below it throws.
        if (!element.rest.empty()) throw NullValueAccessEx();
    } else if (element.how == DBTransaction::ElementRead::ADDED) {
        const DataSet& added = element.change->data;
        result = element.rest.empty() ? added.clone() : added.get(element.rest).clone();
        // Changes inside the element are recorded after it.
        txn->mergeChanges(p, result);
    } else if (txn && txn->hasChanged(p)) {
        // A replaced subtree takes nothing from the engine, so result starts empty and is filled
        // from the changes alone.
        if (!txn->hasBeenReplaced(p)) result = getFromEngine(p).clone();
        txn->mergeChanges(p, result);
    } else {
        result = getFromEngine(p).clone();
    }
    if (resolveRefs) changeRefs(p, result, txn);
    return result;
}

DataSet DB::query(const std::string& path, const std::string& query, DBTransaction* txn) {
    return get(path, txn, true).query(query);
}

DataSet DB::querySingle(const std::string& path, const std::string& query, DBTransaction* txn) {
    return get(path, txn, true).querySingle(query);
}

bool DB::validate(const std::string& path, DataSet& data) {
    bool isArrayElement = false;
    Field* field = getFieldFromPath(path, isArrayElement);
    DataSet current;
    return field->validate(data, isArrayElement, TypeInterface::EH_STRICT, current, nullptr);
}

// Walks the schema only, so the path need not exist in the data. For /config/tasks/nightly it
// returns the field tasks with isArrayElement true; for /config/tasks the same field with false.
Field* DB::getFieldFromPath(const std::string& path, bool& isArrayElement) {
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.empty()) throw DBException(kEmptyPath);
    Field* field = getEngineField(elements[0]);
    isArrayElement = false;
    for (size_t i = 1; i < elements.size(); ++i) {
        const Type& type = field->getType();
        if (!type.isClass()) {
            // Nothing can lie below a value that is not an object, so a step is accepted here only
            // when it is the last.
            if (i + 1 == elements.size() && !isArrayElement) {
                isArrayElement = true;
                break;
            }
            throw TypeMismatchEx("val", "obj");
        }
        if (type.isArray() && !isArrayElement) {
            isArrayElement = true;
            int index = 0;
            // Lists with a key take any text as a step. Without one it must be a UUID or a number;
            // index serves only this test, and the range is not checked.
            if (!type.getPrimaryKey() && !uuidString::isUUID(elements[i].c_str()) &&
                !StringUtils::s2i(elements[i], index))
                throw TypeMismatchEx("string", "UUID or int");
            continue;
        }
        field = type.getClass(nullptr)->getField(elements[i]);
        isArrayElement = false;
    }
    return field;
}

// Returns the position of the step that follows the first list in the path: 2 for
// /config/tasks/nightly. A path that ends at the list itself gives 0, as does one without a list.
int DB::hasArrayInPath(const std::string& path) {
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.empty()) return 0;
    Field* field = getEngineField(elements[0]);
    for (size_t i = 1; i < elements.size(); ++i) {
        if (field->getType().isArray()) return static_cast<int>(i);
        field = field->getType().getClass(nullptr)->getField(elements[i]);
    }
    return 0;
}

// Gives the path an element has once data is stored. With key "name", an object named late written
// to /config/tasks/nightly is found at /config/tasks/late. Null data and anything but an element
// of a keyed list keep their path.
std::string DB::updatePath(const std::string& path, DataSet& data) {
    if (data == DataSet::NullDataSet) return path;
    bool isArrayElement = false;
    Field* field = getFieldFromPath(path, isArrayElement);
    const char* key = field->getType().getPrimaryKey();
    if (!isArrayElement || !key) return path;
    // An empty key name marks a list of plain values, where the value itself is the key.
    std::string value = *key ? data.getAttribute(key).value() : data.value();
    std::string result = path;
    StringUtils::changeLastElem(result, '/', value);
    return result;
}

DataSet DB::construct(const std::string& classId) const {
    return mSchema->getClass(classId)->construct();
}

// Builds a new object of the class that path leads to, without reading data. /config/tasks and
// /config/tasks/nightly both give a Task.
DataSet DB::constructFromPath(const std::string& path) {
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.empty()) throw DBException(kEmptyPath);
    Field* field = getEngineField(elements[0]);
    RS_ASSERT_TEXT(!field->getType().isArray(),
                   "!getEngineField(pathElements[0])->getType().isArray()");
    SchemaClass* cls = field->getType().getClass(nullptr);
    for (size_t i = 1; i < elements.size(); ++i) {
        field = cls->getField(elements[i]);
        cls = field->getType().getClass(nullptr);
        // The step after a list names an element, not a field, so it is skipped.
        if (field->getType().isArray() && i + 1 < elements.size()) ++i;
    }
    return cls->construct();
}

// Returns the path under which the data is found afterwards. add and remove pass checkRefs false
// because they see to the references of their one element themselves.
std::string DB::set(const std::string& path, DataSet data, DBTransaction* txn, bool checkRefs) {
    RS_ASSERT_MAIN_THREAD();
    // Released only at the end; an exception on the way leaves it to the destructor.
    DBTransaction::Savepoint savepoint(txn);
    validate(path, data);
    DataSet old;
    Field* field = nullptr;
    bool inArray = false;
    std::string upath;
    if (checkRefs) {
        try {
            // Read before addChange, since a later read through txn would already show the new
            // data.
            old = get(path, txn, false);
        } catch (const DBException&) {
            old = DataSet();  // nothing stored there yet
        }
        field = getFieldFromPath(path, inArray);
        // What is recorded holds every reference in stored form; the UUID
        // form of the path is taken before the change alters what it reads.
        mRefHandler.validateAll(path, data, txn, field->getType(), inArray);
        std::string uuid = data != DataSet::NullDataSet && data.isType(DataSet::OBJECT) && data.hasUUID()
                               ? data.getUUIDstr()
                               : "";
        upath = uuidPath(path, txn, uuid);
    }
    // The change goes in before the bookkeeping: a cascade into the same
    // subtree must land in it, not be overwritten by it.
    if (txn) txn->addChange(path, data.clone());
    if (checkRefs) mRefHandler.handleSet(upath, data, txn, field->getType(), inArray, old);
    std::string result = updatePath(path, data);
    savepoint.release();
    return result;
}

// Tries addElement first, which also fills elementPath. When it returns false, the whole list is
// read, extended and stored as one change.
std::string DB::add(const std::string& listPath, DataSet element, DBTransaction* txn, int index) {
    DBTransaction::Savepoint savepoint(txn);
    std::string elementPath;
    if (!addElement(listPath, element, txn, index, elementPath)) {
        DataSet list = get(listPath, txn, false);
        // The position the element got becomes the last step of its path, so it is numbered even
        // if index asked for no particular place.
        int position = list.add(element, index, false);
        elementPath = listPath + "/" + StringUtils::i2s(position);
        validate(elementPath, element);
        verifyRefAdd(listPath, element, txn, elementPath);
        // validate gets element by reference and may alter it, so the list takes over the final
        // form.
        list.set(position, element);
        set(listPath, list, txn, false);
    }
    savepoint.release();
    return elementPath;
}

// Takes one element out of a list and returns it. If findRemoved succeeds, only that element's
// removal is recorded; otherwise the list is stored whole without it. Both ways call
// verifyRefRemove after the change, with paths worked out before it.
DataSet DB::remove(const std::string& path, DBTransaction* txn) {
    RS_ASSERT_MAIN_THREAD();
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.empty()) throw DBException("Invalid or empty path in DB remove");
    DBTransaction::Savepoint savepoint(txn);
    // /config/tasks/nightly splits into the step nightly and the parent /config/tasks.
    std::string step = elements.back();
    elements.pop_back();
    std::string parentPath = "/" + StringUtils::untokenize(elements.begin(), elements.end(), "/");
    ElementList stored;
    DataSet removed;
    if (findRemoved(parentPath, step, txn, stored, removed)) {
        // Null for an element without UUID, which must not reach a std::string and becomes an
        // empty text below.
        const char* uuid = removed.getUUIDstr();
        std::string elementPath = uuidPath(parentPath + "/" + step, txn, uuid ? uuid : "");
        std::string listPath = uuidPath(parentPath, txn, "");
        if (txn)
            txn->addElementChange(parentPath, DBTransaction::REMOVE_ELEMENT, removed.clone(), -1,
                                  stored.keyName, stored.caseSensitive);
        verifyRefRemove(elementPath, listPath, removed, txn);
        savepoint.release();
        return removed;
    }
    DataSet list = get(parentPath, txn, false);
    if (list == DataSet::NullDataSet || !list.isType(DataSet::LIST))
        throw DBException("Remove is supported only on a list");
    if (step.find('#') != std::string::npos) {
        step = mRefHandler.validateRefString(parentPath, step, txn);
        // A list of references without key is searched by text.
        if (!list.getPrimaryKey()) {
            int position = 0;
            for (DataSet::Iterator it = list.begin(); it != list.end(); ++it, ++position) {
                // Case is ignored and the first match wins: a match on the third item turns step
                // into "2". Without a match step stays as text.
                if (strcasecmp((*it).value().c_str(), step.c_str()) == 0) {
                    step = StringUtils::i2s(position);
                    break;
                }
            }
        }
    }
    std::vector<std::string> steps(1, step);
    removed = list.remove(steps);
    // UUID forms are read while the element is still there to be read.
    std::string uuid = removed != DataSet::NullDataSet && removed.isType(DataSet::OBJECT) && removed.hasUUID()
                           ? removed.getUUIDstr()
                           : "";
    std::string elementPath = uuidPath(parentPath + "/" + step, txn, uuid);
    std::string listPath = uuidPath(parentPath, txn, "");
    // Recorded first, so that a cascade into the same list lands in it.
    set(parentPath, list, txn, false);
    verifyRefRemove(elementPath, listPath, removed, txn);
    savepoint.release();
    return removed;
}
