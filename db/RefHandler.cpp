/*
 * Keeps track of which fields refer to which objects while values are set, added and removed. The
 * handle methods compare old and new data, walk nested objects with iterateClass and pass
 * references to addRef or removeRef, which bring them to stored form and note them in the
 * transaction. When an object disappears, checkDeletedObject looks up its referrers and starts a
 * cascade through the database for them. handleCommit checks the noted additions and merges the
 * changes into mRefs, which pending transactions leave alone.
 */
#include "db/RefHandler.h"

#include <algorithm>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/Field.h"
#include "db/SchemaClass.h"
#include "db/Type.h"

namespace {

const uint32_t kDbTrace = 0x1000;

bool isNull(const DataSet& value) { return value == DataSet::NullDataSet; }

bool hasUUID(const DataSet& value) {
    return !isNull(value) && value.isType(DataSet::OBJECT) && value.hasUUID();
}

// The class of value as a field of type holds it: the declared class, or
// the derived class that value's class attribute names.
SchemaClass* classOf(const Type& type, const DataSet& value) {
    const char* classId = !isNull(value) && value.isType(DataSet::OBJECT) ? value.getClass() : nullptr;
    return type.getClass(classId);
}

SchemaClass* elementClass(SchemaClass* cls, const DataSet& element) {
    if (isNull(element) || !element.isType(DataSet::OBJECT)) return cls;
    return cls->getRealSchemaClass(element.getClass());
}

// The attribute name of object, null when it is missing or NULL.
DataSet attributeOrNull(const DataSet& object, const std::string& name) {
    if (isNull(object) || !object.isType(DataSet::OBJECT) || !object.isExist(name.c_str())) return DataSet();
    return object.getAttribute(name.c_str());
}

// A LIST from the start, unlike a default DataSet, which is NULL, so it can be iterated while
// still empty.
DataSet newList() { return DataSet(DataSet::LIST, nullptr, nullptr, false); }

}  // namespace

// Turns a reference by key into one by UUID. In #config#targets#t1 the last # is at 15, so the
// first 16 characters are kept and t1 gives way to the UUID of the object found there. A text
// without # or with nothing after the last one is refused.
std::string RefHandler::validateRefString(const std::string& referrer, const std::string& ref,
                                          DBTransaction* txn) {
    std::string::size_type hash = ref.rfind('#');
    if (hash == std::string::npos || hash + 1 == ref.size())
        throw DBException("Invalid Ref value: " + ref + " at path: " + referrer);
    // A UUID is taken as it is; whether its target exists is checked in handleCommit.
    if (uuidString::isUUID(ref.substr(hash + 1).c_str())) return ref;
    // Read through txn, so a target added earlier in the same transaction is found.
    DataSet target = mDB->get(ref, txn, false);
    if (!hasUUID(target))
        throw DBException("Invalid Ref value (uuid missing): " + ref + " at path: " + referrer);
    return ref.substr(0, hash + 1) + target.getUUIDstr();
}

// The new text has to reach the caller's data although ref is passed by value: recordRef reads the
// stored form back from its own ref after this call.
void RefHandler::validateRef(const std::string& referrer, DataSet ref, DBTransaction* txn) {
    std::string text = ref.value();
    std::string stored = validateRefString(referrer, text, txn);
    if (stored != text) ref.setValue(stored);
}

void RefHandler::recordRef(const char* what, const std::string& referrer, DataSet& ref,
                           DBTransaction* txn, bool adding) {
    if (!txn) return;
    try {
        validateRef(referrer, ref, txn);
    } catch (const DBException& e) {
        // In tolerant mode the reference is left out of both pending maps, and the walk goes on
        // with the next.
        if (!mTolerant) throw;
        DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s", e.details().c_str());
        return;
    }
    std::string target = ref.value();
    if (gDLevel & kDbTrace)
        DlogFunc(DLOG_DEBUG, "%s\n\tpath: %s\n\tref: %s", what, referrer.c_str(), target.c_str());
    // A pending entry of the opposite kind goes first. A reference removed and then added again
    // would otherwise stay among the removals, and handleCommit, which erases removals after
    // inserting additions, would drop it from the index.
    if (adding) {
        txn->getRefsRemoved().erase(target, referrer);
        txn->getRefsAdded().insert(target, referrer);
    } else {
        txn->getRefsAdded().erase(target, referrer);
        txn->getRefsRemoved().insert(target, referrer);
    }
}

void RefHandler::addRef(const std::string& referrer, DataSet ref, DBTransaction* txn) {
    recordRef("addRef", referrer, ref, txn, true);
}

void RefHandler::removeRef(const std::string& referrer, DataSet ref, DBTransaction* txn) {
    recordRef("removeRef", referrer, ref, txn, false);
}

// Calls op on the references in object, going down into nested objects. Fields whose type can hold
// no references are passed over, and path grows by field name and, for list elements, by UUID. cls
// has to be the real class of object, since its fields steer the walk.
void RefHandler::iterateClass(SchemaClass* cls, const std::string& path, DataSet& object,
                              DBTransaction* txn, RefOp op) {
    if (!cls || !cls->hasRefs() || isNull(object)) return;
    for (SchemaClass::FieldsMap::const_iterator it = cls->begin(); it != cls->end(); ++it) {
        const Type& type = it->second.field->getType();
        if (!type.hasRefs()) continue;
        std::string fpath = path + "/" + it->first;
        DataSet sub;
        try {
            sub = attributeOrNull(object, it->first);
        } catch (const DBException&) {
            continue;
        }
        if (isNull(sub)) continue;
        if (!type.isClass()) {
            if (!type.isArray()) {
                (this->*op)(fpath, sub, txn);
            } else {
                // An entry of a plain list is recorded under the path of the list field, without
                // its position, so moving it within the list doesn't change its referrer.
                for (DataSet::Iterator e = sub.begin(); e != sub.end(); ++e) (this->*op)(fpath, *e, txn);
            }
        } else if (!type.isArray()) {
            iterateClass(classOf(type, sub), fpath, sub, txn, op);
        } else {
            for (DataSet::Iterator e = sub.begin(); e != sub.end(); ++e) {
                DataSet element = *e;
                if (!hasUUID(element)) continue;
                std::string epath = fpath + "/" + element.getUUIDstr();
                iterateClass(classOf(type, element), epath, element, txn, op);
                // An element that goes with its parent may itself be a target. Its own references
                // are withdrawn first, so that one pointing back to itself sets off no cascade.
                if (op == &RefHandler::removeRef) checkDeletedObject(epath, element, txn);
            }
        }
    }
}

void RefHandler::validateAll(const std::string& path, DataSet& value, DBTransaction* txn,
                             const Type& type, bool inArray) {
    if (isNull(value)) return;
    if (!type.isClass()) {
        if (!type.hasRefs()) return;
        if (!type.isArray() || inArray) {
            validateRef(path, value, txn);
        } else {
            for (DataSet::Iterator e = value.begin(); e != value.end(); ++e) validateRef(path, *e, txn);
        }
    } else if (!type.isArray() || inArray) {
        iterateClass(classOf(type, value), path, value, txn, &RefHandler::validateRef);
    } else {
        for (DataSet::Iterator e = value.begin(); e != value.end(); ++e) {
            DataSet element = *e;
            if (hasUUID(element))
                iterateClass(classOf(type, element), path + "/" + element.getUUIDstr(), element, txn,
                             &RefHandler::validateRef);
        }
    }
}

// Chooses by the shape of the field. One element of a class list counts as a single object, and
// old and new value each get their own class, as they may be of different derived classes.
void RefHandler::handleSet(const std::string& path, DataSet& newValue, DBTransaction* txn,
                           const Type& type, bool inArray, DataSet& oldValue) {
    if (!type.isClass()) {
        handleSetScalar(path, newValue, txn, type, inArray, oldValue);
    } else if (type.isArray() && !inArray) {
        handleSetClassArray(path, newValue, txn, type.getClass(nullptr), oldValue);
    } else {
        handleSetClass(path, newValue, txn, classOf(type, newValue), oldValue, classOf(type, oldValue));
    }
}

void RefHandler::handleSetScalar(const std::string& path, DataSet& newValue, DBTransaction* txn,
                                 const Type& type, bool inArray, DataSet& oldValue) {
    if (!type.hasRefs()) return;
    bool oldScalar = !isNull(oldValue) && oldValue.isType(DataSet::VALUE);
    if (!type.isArray() || inArray) {
        // Stored form comes first: oldValue holds a UUID, so a new value given by key would look
        // different even when it means the same target.
        if (!isNull(newValue)) validateRef(path, newValue, txn);
        // Compared without regard to case: the same reference in other letters.
        if (!isNull(newValue) && !isNull(oldValue) && newValue.equal(oldValue, true)) return;
        std::string referrer = path;
        // With U for a UUID, /config/groups/U/members/0 becomes /config/groups/U/members, the
        // referrer under which iterateClass and handleAdd record list entries.
        if (type.isArray()) StringUtils::removeLastElem(referrer, '/');
        if (oldScalar) removeRef(referrer, oldValue, txn);
        if (!isNull(newValue)) addRef(referrer, newValue, txn);
        return;
    }
    if (!isNull(newValue))
        for (DataSet::Iterator e = newValue.begin(); e != newValue.end(); ++e) validateRef(path, *e, txn);
    DataSet added = newList(), removed = newList();
    if (!isNull(newValue) && !isNull(oldValue))
        oldValue.compareScalarLists(newValue, added, removed);
    else if (!isNull(oldValue))
        removed = oldValue;
    else if (!isNull(newValue))
        added = newValue;
    else
        return;
    for (DataSet::Iterator e = removed.begin(); e != removed.end(); ++e) removeRef(path, *e, txn);
    for (DataSet::Iterator e = added.begin(); e != added.end(); ++e) addRef(path, *e, txn);
}

void RefHandler::handleSetClass(const std::string& path, DataSet& newValue, DBTransaction* txn,
                                SchemaClass* newClass, DataSet& oldValue, SchemaClass* oldClass) {
    bool hasNew = !isNull(newValue), hasOld = !isNull(oldValue);
    if (newClass != oldClass) {
        if (newClass && newClass->hasRefs() && hasNew)
            iterateClass(newClass, path, newValue, txn, &RefHandler::addRef);
        if (oldClass && oldClass->hasRefs() && hasOld)
            iterateClass(oldClass, path, oldValue, txn, &RefHandler::removeRef);
        return;
    }
    if (!newClass || !newClass->hasRefs()) return;
    if (hasNew && hasOld) {
        for (SchemaClass::FieldsMap::const_iterator it = newClass->begin(); it != newClass->end(); ++it) {
            const Type& type = it->second.field->getType();
            if (!type.hasRefs()) continue;
            std::string fpath = path + "/" + it->first;
            // A field that is missing on one side is NULL there.
            DataSet n = attributeOrNull(newValue, it->first);
            DataSet o = attributeOrNull(oldValue, it->first);
            if (!type.isClass())
                handleSetScalar(fpath, n, txn, type, false, o);
            else if (!type.isArray())
                handleSetClass(fpath, n, txn, classOf(type, n), o, classOf(type, o));
            else
                handleSetClassArray(fpath, n, txn, type.getClass(nullptr), o);
        }
    } else if (hasNew) {
        iterateClass(newClass, path, newValue, txn, &RefHandler::addRef);
    } else if (hasOld) {
        iterateClass(newClass, path, oldValue, txn, &RefHandler::removeRef);
    }
}

// Elements are sorted by compareLists into added, removed and changed ones. Removed elements lose
// their references and cascade to their referrers, added ones are walked as a whole, and changed
// ones go through handleSetClass in pairs.
void RefHandler::handleSetClassArray(const std::string& path, DataSet& newList_, DBTransaction* txn,
                                     SchemaClass* cls, DataSet& oldList) {
    if (!cls) return;
    bool hasNew = !isNull(newList_), hasOld = !isNull(oldList);
    // Elements that hold no references may still be targets: those the new
    // list lacks are deleted, and their referrers must follow.
    if (!cls->hasRefs()) {
        // With no reference in the index and none pending, no element can have a referrer, and the
        // comparison of the lists is saved.
        bool referencesExist = mRefs.size() > 0 || (txn && txn->getRefsAdded().size() > 0);
        if (!hasOld || !referencesExist) return;
        DataSet added = newList(), removed = newList(), changedOld = newList(), changedNew = newList();
        if (hasNew)
            oldList.compareLists(newList_, added, removed, changedOld, changedNew, true);
        else
            removed = oldList;
        for (DataSet::Iterator e = removed.begin(); e != removed.end(); ++e) {
            DataSet element = *e;
            if (hasUUID(element)) checkDeletedObject(path + "/" + element.getUUIDstr(), element, txn);
        }
        return;
    }
    if (hasNew) {
        // Done before the comparison, so that a reference given by key doesn't make an element
        // look changed.
        for (DataSet::Iterator e = newList_.begin(); e != newList_.end(); ++e) {
            DataSet element = *e;
            if (hasUUID(element))
                iterateClass(cls, path + "/" + element.getUUIDstr(), element, txn, &RefHandler::validateRef);
        }
    }
    DataSet added = newList(), removed = newList(), changedOld = newList(), changedNew = newList();
    if (hasNew && hasOld)
        oldList.compareLists(newList_, added, removed, changedOld, changedNew, true);
    else if (hasOld)
        removed = oldList;
    else if (hasNew)
        added = newList_;
    else
        return;
    for (DataSet::Iterator e = removed.begin(); e != removed.end(); ++e) {
        DataSet element = *e;
        if (!hasUUID(element)) continue;
        std::string epath = path + "/" + element.getUUIDstr();
        // Own references go before the cascade: checkDeletedObject skips committed referrers
        // already noted as removed, so an element that refers to itself isn't visited again.
        iterateClass(cls, epath, element, txn, &RefHandler::removeRef);
        checkDeletedObject(epath, element, txn);
    }
    for (DataSet::Iterator e = added.begin(); e != added.end(); ++e) {
        DataSet element = *e;
        if (hasUUID(element))
            iterateClass(cls, path + "/" + element.getUUIDstr(), element, txn, &RefHandler::addRef);
    }
    DataSet::Iterator o = changedOld.begin(), n = changedNew.begin();
    // The two lists run in step: the old and the new state of an element stand at the same
    // position.
    for (; o != changedOld.end() && n != changedNew.end(); ++o, ++n) {
        DataSet oldElement = *o, newElement = *n;
        if (!hasUUID(oldElement)) continue;
        handleSetClass(path + "/" + newElement.getUUIDstr(), newElement, txn, elementClass(cls, newElement),
                       oldElement, elementClass(cls, oldElement));
    }
}

// A plain reference is recorded under the list's path. For an object, the last part of elementPath
// gives way to its UUID, as referrers are kept in UUID form: /config/holders/h becomes
// /config/holders/ and the UUID.
void RefHandler::handleAdd(const std::string& listPath, DataSet& value, DBTransaction* txn,
                           const Type& type, const std::string& elementPath) {
    if (isNull(value) || !type.hasRefs()) return;
    if (!type.isClass()) {
        addRef(listPath, value, txn);
        return;
    }
    std::string path = elementPath;
    if (hasUUID(value)) StringUtils::changeLastElem(path, '/', value.getUUIDstr());
    iterateClass(classOf(type, value), path, value, txn, &RefHandler::addRef);
}

// Unlike handleAdd, doesn't stop at a type without references, because an object that holds none
// can still have referrers.
void RefHandler::handleRemove(const std::string& listPath, DataSet& removed, DBTransaction* txn,
                              const Type& type, const std::string& elementPath) {
    if (isNull(removed)) return;
    if (!type.isClass()) {
        if (type.hasRefs()) removeRef(listPath, removed, txn);
        return;
    }
    iterateClass(classOf(type, removed), elementPath, removed, txn, &RefHandler::removeRef);
    // The removed object may itself be a target.
    checkDeletedObject(elementPath, removed, txn);
}

// Finds the referrers by a key made from path, with the UUID put last and # between the parts:
// /config/targets/t gives #config#targets# and the UUID. An object without a UUID has no key and
// is left alone.
void RefHandler::checkDeletedObject(const std::string& path, DataSet& object, DBTransaction* txn) {
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, "/");
    if (elements.empty() || !hasUUID(object)) return;
    elements.back() = object.getUUIDstr();
    std::string target = "#" + StringUtils::untokenize(elements.begin(), elements.end(), "#");

    if (txn) {
        // One entry at a time: a cascade may take further entries out.
        for (;;) {
            std::pair<StrMultimap::iterator, StrMultimap::iterator> range =
                txn->getRefsAdded().equal_range(target);
            if (range.first == range.second) break;
            // Copied before the erase, which ends the life of the entry; the entry goes before the
            // cascade, so the loop doesn't meet it again.
            std::string referrer = range.first->second;
            txn->getRefsAdded().erase(range.first);
            mDB->removeCascade(referrer, target, txn);
        }
    }
    std::vector<std::string> committed;
    for (std::pair<StrMultimap::iterator, StrMultimap::iterator> range = mRefs.equal_range(target);
         range.first != range.second; ++range.first)
        committed.push_back(range.first->second);
    for (const std::string& referrer : committed) {
        // Asked anew for each referrer, since an earlier cascade may have removed this one
        // already.
        if (txn && txn->getRefsRemoved().find(target, referrer) != txn->getRefsRemoved().end()) continue;
        mDB->removeCascade(referrer, target, txn);
    }
}

// Checks come first and the index is touched last, so a reference that throws leaves mRefs as it
// was.
void RefHandler::handleCommit(DBTransaction* txn, bool tolerant) {
    std::vector<std::pair<std::string, std::string>> failed;
    for (StrMultimap::iterator it = txn->getRefsAdded().begin(); it != txn->getRefsAdded().end(); ++it) {
        std::string path = StringUtils::replaceChar(it->first, '#', '/');
        try {
            bool inArray = false;
            Field* field = mDB->getFieldFromPath(path, inArray);
            // A target has to be one element of a list of objects; a plain field or a list as a
            // whole is refused.
            if (!inArray || !field->getType().isClass() || !field->getType().isArray())
                throw DBException("invalid reference value: " + path + "pointed by: " + it->second);
            // Read through txn, so a target added here counts and one deleted here doesn't.
            DataSet target = mDB->get(path, txn, false);
            if (isNull(target)) throw NullValueAccessEx();
            if (!target.isType(DataSet::OBJECT) || !target.hasUUID())
                throw TypeMismatchEx(path, target.getType(), "obj");
        } catch (const DBException& e) {
            if (!tolerant) throw;
            DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s", e.details().c_str());
            // Noted for later, because erasing from the map during the walk would invalidate the
            // iterator.
            failed.push_back(*it);
        }
    }
    for (const auto& pair : failed) txn->getRefsAdded().erase(pair.first, pair.second);
    for (const auto& pair : txn->getRefsAdded()) mRefs.insert(pair.first, pair.second);
    for (const auto& pair : txn->getRefsRemoved()) mRefs.erase(pair.first, pair.second);
}

// Starts from the committed referrers, takes out the pending removals and appends the pending
// additions. The earlier contents of out are dropped.
void RefHandler::getRefList(const std::string& targetPath, std::vector<std::string>& out,
                            DBTransaction* txn, const std::string& prefix) {
    std::string key = StringUtils::replaceChar(targetPath, '/', '#');
    out.clear();
    for (auto range = mRefs.equal_range(key); range.first != range.second; ++range.first)
        if (StringUtils::startsWith(range.first->second, prefix)) out.push_back(range.first->second);
    if (!txn) return;
    for (auto range = txn->getRefsRemoved().equal_range(key); range.first != range.second; ++range.first) {
        if (!StringUtils::startsWith(range.first->second, prefix)) continue;
        // One match is taken out per removal, so a referrer listed twice stays once after a single
        // removal.
        std::vector<std::string>::iterator found = std::find(out.begin(), out.end(), range.first->second);
        if (found != out.end()) out.erase(found);
    }
    for (auto range = txn->getRefsAdded().equal_range(key); range.first != range.second; ++range.first)
        if (StringUtils::startsWith(range.first->second, prefix)) out.push_back(range.first->second);
}
