// The database's side of references between objects: their display form on
// reads, their bookkeeping on writes, and the deletion cascade.
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/Field.h"
#include "db/SchemaClass.h"
#include "db/Type.h"

namespace {


// Empty for null, for a value that is not an object and for an object without a UUID, so callers
// need only one test.
std::string uuidOf(const DataSet& value) {
    if (value == DataSet::NullDataSet || !value.isType(DataSet::OBJECT) || !value.hasUUID()) return "";
    return value.getUUIDstr();
}

// path without its last element; a path of one element has no parent.
std::string parentOf(const std::string& path) {
    std::vector<std::string> elements = StringUtils::splitPath(path);
    if (elements.size() < 2) throw DBException("Invalid path");
    elements.pop_back();
    return "/" + StringUtils::untokenize(elements.begin(), elements.end(), "/");
}

}  // namespace

// Renames the list elements in path to their UUIDs and leaves field names alone. For
// /config/backup/sets/a/name the first list element is a, at index 3, and only that part is
// replaced. The last part takes lastUUID instead, if it is a list element and lastUUID is valid. A
// path with at most two parts, or without a list in it, comes back unchanged.
std::string DB::uuidPath(const std::string& path, DBTransaction* txn, const std::string& lastUUID) {
    std::vector<std::string> parts = StringUtils::splitPath(path);
    if (parts.size() <= 2) return path;
    // Index in parts of the first list element; 0 means that the path crosses no list.
    size_t k = static_cast<size_t>(hasArrayInPath(path));
    if (k == 0) return path;
    DataSet node;
    try {
        node = get("/" + StringUtils::untokenize(parts.begin(), parts.begin() + k + 1, "/"), txn, false);
    } catch (const DBException&) {
        return path;
    }
    if (node == DataSet::NullDataSet) return path;
    bool endedEarly = false;
    DataSet previous;
    // Stops before the last part, whose UUID is supplied by the caller and not read from the tree.
    for (size_t i = k; i + 1 < parts.size(); ++i) {
        if (i > k) {
            previous = node;
            node = node.get(parts[i]);
            // The data ends before the path does. Parts renamed so far keep their UUIDs and the
            // rest stays as given.
            if (node == DataSet::NullDataSet) {
                endedEarly = true;
                break;
            }
        }
        // previous is not set yet in the first round, but the part at k is a list element by
        // definition.
        bool fromList = i == k || previous.isType(DataSet::LIST);
        if (fromList && !uuidOf(node).empty()) parts[i] = uuidOf(node);
    }
    if (!endedEarly) {
        // After the loop node is the parent of the last part. If the last part is itself the first
        // list element, the loop did not run and the index comparison decides.
        bool lastFromList = parts.size() - 1 == k || node.isType(DataSet::LIST);
        if (lastFromList && uuidString::isUUID(lastUUID.c_str())) parts.back() = lastUUID;
    }
    return "/" + StringUtils::untokenize(parts.begin(), parts.end(), "/");
}

void DB::changeRefs(const std::string& path, DataSet& value, DBTransaction* txn) {
    bool inArray = false;
    Field* field = nullptr;
    try {
        field = getFieldFromPath(path, inArray);
    } catch (const DBException&) {
        // Not a schema path (a /defaults class, say): nothing to resolve.
        return;
    }
    changeRefs(field->getType(), inArray, value, txn);
}

// Walks value along its type and rewrites the references it finds. inArray says that value is one
// element of an array type; without it the element would be iterated as if it were the array.
// DataSet is a handle, so changes made through this by-value parameter reach the caller's data.
void DB::changeRefs(const Type& type, bool inArray, DataSet value, DBTransaction* txn) {
    if (!type.hasRefs() || value == DataSet::NullDataSet) return;
    if (!type.isClass()) {
        if (!type.isArray() || inArray) {
            changeSingleRef(value, txn);
        } else {
            for (DataSet::Iterator e = value.begin(); e != value.end(); ++e) changeSingleRef(*e, txn);
        }
        return;
    }
    if (type.isArray() && !inArray) {
        for (DataSet::Iterator e = value.begin(); e != value.end(); ++e) changeRefs(type, true, *e, txn);
        return;
    }
    const char* classId = value.isType(DataSet::OBJECT) ? value.getClass() : nullptr;
    SchemaClass* cls = type.getClass(classId);
    for (SchemaClass::FieldsMap::const_iterator it = cls->begin(); it != cls->end(); ++it) {
        const Type& fieldType = it->second.field->getType();
        if (!fieldType.hasRefs()) continue;
        try {
            changeRefs(fieldType, false, value.getAttribute(it->first.c_str()), txn);
        } catch (const DBException&) {
            // One unreadable field leaves the others to be shown.
        }
    }
}

// References are written with # between the parts: #config#backup#sets#a is read as
// /config/backup/sets/a, brought up to date from its target and written back with #. When the
// target can't be read, the exception comes before setValue, so the reference keeps its text.
void DB::changeSingleRef(DataSet ref, DBTransaction* txn) {
    if (ref == DataSet::NullDataSet || !ref.isType(DataSet::VALUE)) return;
    std::string path = StringUtils::replaceChar(ref.value(), '#', '/');
    try {
        DataSet target = get(path, txn, false);
        path = updatePath(path, target);
        ref.setValue(StringUtils::replaceChar(path, '/', '#'));
    } catch (const DBException& e) {
        DlogFunc(DLOG_DEBUG, "changeSingleRef: %s", e.details().c_str());
    }
}

// Reports a set to the reference handler under the UUID form of path. Unlike changeRefs, it lets
// the exception for a path outside the schema through to the caller.
void DB::verifyRefs(const std::string& path, DataSet newValue, DataSet oldValue, DBTransaction* txn) {
    bool inArray = false;
    Field* field = getFieldFromPath(path, inArray);
    std::string upath = uuidPath(path, txn, uuidOf(newValue));
    mRefHandler.handleSet(upath, newValue, txn, field->getType(), inArray, oldValue);
}

void DB::verifyRefAdd(const std::string& listPath, DataSet& value, DBTransaction* txn,
                      std::string& elementPath) {
    bool inArray = false;
    Field* field = getFieldFromPath(listPath, inArray);
    // elementPath is also a result: the caller gets the updated path back. Its last part, with the
    // slash, is then appended to the UUID path of the list.
    elementPath = updatePath(elementPath, value);
    std::string up = uuidPath(listPath, txn, "");
    mRefHandler.handleAdd(up, value, txn, field->getType(), up + elementPath.substr(elementPath.rfind('/')));
}

void DB::verifyRefRemove(const std::string& elementPath, const std::string& listPath, DataSet& removed,
                         DBTransaction* txn) {
    bool inArray = false;
    Field* field = getFieldFromPath(listPath, inArray);
    // The removed value supplies the UUID for the last part of its own path.
    std::string a = uuidPath(elementPath, txn, uuidOf(removed));
    std::string b = uuidPath(listPath, txn, "");
    mRefHandler.handleRemove(b, removed, txn, field->getType(), a);
}

void DB::initRefHandler(DBTransaction* txn) {
    // One bad reference is logged and skipped; the others are indexed.
    struct Tolerance {
        // Tied to the scope, so that tolerance is switched off again even when an exception ends
        // the indexing.
        explicit Tolerance(RefHandler& r) : refs(r) { refs.setTolerant(true); }
        ~Tolerance() { refs.setTolerant(false); }
        RefHandler& refs;
    } tolerance(mRefHandler);
    try {
        // The stored tree itself: only its references are read.
        DataSet value = getFromEngine("config");
        // The whole configuration is passed as new, with a null old value, since nothing is
        // indexed yet.
        verifyRefs("/config", value, DataSet(), txn);
        mRefHandler.handleCommit(txn, true);
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s", e.details().c_str());
    }
}

void DB::getRefList(std::vector<std::string>& out, const std::string& path, DBTransaction* txn,
                    const std::string& prefix) {
    DataSet object = get(path, txn, false);
    mRefHandler.getRefList(uuidPath(path, txn, uuidOf(object)), out, txn, prefix);
}

// Climbs from path to the nearest ancestor that can go. A list element is removed, an optional
// field is set to null, and a mandatory field sends the search one level higher. The climb ends at
// the latest when parentOf throws for a path of one part.
void DB::removeUpPath(const std::string& path, DBTransaction* txn) {
    std::string parent = parentOf(path);
    bool inArray = false;
    Field* field = getFieldFromPath(parent, inArray);
    if (inArray) {
        DlogFunc(DLOG_DEBUG, "Delete cascading %s", parent.c_str());
        remove(parent, txn);
    } else if (field->isMandatory()) {
        removeUpPath(parent, txn);
    } else {
        DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)", parent.c_str());
        set(parent, DataSet(), txn, false);
    }
}

// Clears the reference that referrer holds to target. An array of references loses the one entry;
// a cascading field takes the object around it along; a mandatory field refuses; any other field
// becomes null.
void DB::removeCascade(const std::string& referrer, const std::string& target, DBTransaction* txn) {
    try {
        bool inArray = false;
        Field* field = nullptr;
        try {
            field = getFieldFromPath(referrer, inArray);
        } catch (const DBException&) {
            get(referrer, txn, false);
            // referrer has no field in the schema that could be cleared, so something above it has
            // to go instead.
            removeUpPath(referrer, txn);
            return;
        }
        const Type& type = field->getType();
        if (type.isClass() || !type.hasRefs())
            throw TypeMismatchEx(type.getTypeID(), type.isArray() ? "ref[]" : "ref");
        if (type.isArray()) {
            // The entry is addressed by target as the last part of the path, so the other entries
            // stay.
            std::string path = referrer + "/" + target;
            DlogFunc(DLOG_DEBUG, "Delete cascading %s", path.c_str());
            remove(path, txn);
            return;
        }
        std::string parent = parentOf(referrer);
        if (field->isCascade()) {
            bool parentInArray = false;
            Field* parentField = getFieldFromPath(parent, parentInArray);
            if (parentInArray) {
                DlogFunc(DLOG_DEBUG, "Delete cascading %s", parent.c_str());
                remove(parent, txn);
            } else if (parentField->isMandatory()) {
                // The climb is not continued here as it is in removeUpPath: a mandatory parent
                // stops the delete.
                throw DBException("Delete of parent field not allowed");
            } else {
                DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)", parent.c_str());
                set(parent, DataSet(), txn, false);
            }
        } else if (field->isMandatory()) {
            throw DBException("Cannot delete mandatory field");
        } else {
            DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)", referrer.c_str());
            set(referrer, DataSet(), txn, false);
        }
    } catch (const DBException& e) {
        // Also catches the refusals thrown above, so the message names the referrer that stood in
        // the way.
        throw DBException("Delete cascade from " + referrer + ": " + e.details());
    }
}
