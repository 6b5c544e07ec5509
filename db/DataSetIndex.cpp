// List indexes, primary keys, UUIDs and queries of DataSet.
#include <cstring>
#include <exception>

#include <tinyxml.h>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/DataSetTrace.h"
#include "db/XmlTree.h"

// Starts a new index without entering the children already in the list; a caller enters each of
// them with updateIndex(). The caseSensitive flag decides whether Admin and admin are one key or
// two.
void DataSet::createIndex(const char* keyName, const char* uniqueName, bool caseSensitive) {
    requireKind(LIST);
    // Copy first: the names may point into this element's own attributes.
    std::string key = keyName ? keyName : "";
    std::string unique = uniqueName ? uniqueName : "";
    // The old maps hold texts of the former fields, so they go before the names change.
    XmlTree::setIndex(node, nullptr);
    if (keyName) node->SetAttribute("key", key);
    if (uniqueName) node->SetAttribute("unique", unique);
    XmlTree::setIndex(node, std::unique_ptr<DataSetUserData>(new DataSetUserData(caseSensitive)));
}

// A list read from text can carry the key attribute without having an index. It counts as having
// no key, so a non-null result also promises that the index exists. An empty name is a valid key
// name and means the scalars' own text; callers must therefore test for null, not for emptiness.
const char* DataSet::getPrimaryKey() const {
    if (!XmlTree::indexOf(node)) return nullptr;
    return node->Attribute("key");
}

const char* DataSet::getUniqueField() const {
    if (!XmlTree::indexOf(node)) return nullptr;
    return node->Attribute("unique");
}

bool DataSet::hasIndexes() const {
    return XmlTree::indexOf(node) != nullptr;
}

// Only the key goes. The index itself stays, so lookups by UUID and the unique field keep working.
void DataSet::resetPrimaryKey() {
    requireNode();
    node->RemoveAttribute("key");
    // Without a key name nothing reads or maintains the key map any more:
    // emptying it keeps it from pointing at elements deleted later.
    if (DataSetUserData* index = XmlTree::indexOf(node)) index->keyMap.clear();
}

// The key name may be a path such as id/text, which get() walks from the element. An element
// without that attribute makes it throw.
std::string DataSet::keyValueOf(DataSet& element, const char* keyName) const {
    if (!*keyName) return element.value();
    return element.get(keyName).value();
}

void DataSet::updateIndex(DataSet* added, DataSet* removed) {
    // A removed element still in this list is known by identity; a detached
    // copy only by its texts.
    std::uintptr_t which = 0;
    // With the identity known, indexRemove() can spare an entry with the same text that belongs to
    // another element. Zero means unknown, and then the text alone decides.
    if (removed && removed->node && removed->node->Parent() == node) which = ident(removed->node);
    updateIndexOf(added, removed, which);
}

void DataSet::updateIndexOf(DataSet* added, DataSet* removed, std::uintptr_t removedElement) {
    if (!XmlTree::indexOf(node)) return;
    // Removal comes first: when an element is replaced by one with the same key, the old entry
    // would otherwise make the new one a duplicate.
    if (removed && removed->node) indexRemove(*removed, removedElement);
    if (added && added->node) indexAdd(*added);
}

// Takes the texts from removed, which may be a detached copy, and the identity from original,
// which is only compared as a number and so may belong to an element already deleted.
void DataSet::indexRemove(DataSet& removed, std::uintptr_t original) {
    DataSetUserData* index = XmlTree::indexOf(node);
    const char* keyName = getPrimaryKey();
    const char* uniqueName = getUniqueField();
    auto eraseAll = [original](DataSetUserData::ElementMap& map) {
        // Without an identity a scan has nothing to compare with, so the map is left alone.
        if (!original) return;
        for (auto it = map.begin(); it != map.end();)
            it = ident(it->second) == original ? map.erase(it) : std::next(it);
    };
    // Erase only entries of the element removed: after a refused update the
    // same text may belong to another element. When its entry is not under
    // its present text (a key changed behind the index's back), look for it,
    // or the map would keep pointing at a deleted element.
    auto eraseAt = [original, &eraseAll](DataSetUserData::ElementMap& map, const std::string& text) {
        // If the key went from ann to amy unnoticed, amy is not found and the scan removes the
        // entry ann by identity. If a refused second ann is removed, the entry found belongs to
        // the first one; the scan then finds nothing and that entry stays.
        auto it = map.find(text);
        if (it != map.end() && (!original || ident(it->second) == original))
            map.erase(it);
        else
            eraseAll(map);
    };
    // An unreadable key must not keep the UUID and unique entries from being removed, so the first
    // failure is held back until all maps are done.
    std::exception_ptr failure;
    if (keyName) {
        try {
            eraseAt(index->keyMap, keyValueOf(removed, keyName));
        } catch (...) {
            failure = std::current_exception();
            eraseAll(index->keyMap);
        }
    }
    if (removed.hasUUID()) eraseAt(index->uuidMap, removed.getUUIDstr());
    if (uniqueName) {
        try {
            if (removed.isExist(uniqueName)) {
                DataSet v = removed.getAttribute(uniqueName);
                if (v != NullDataSet) eraseAt(index->uniqueMap, v.value());
            }
        } catch (...) {
            // The key's failure takes precedence if both fields fail.
            if (!failure) failure = std::current_exception();
            eraseAll(index->uniqueMap);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Enters the key, then the unique value, then the UUID, and throws at the first refusal. Entries
// made before that stay, as does the element, which add() has already linked into the list: a
// duplicate UUID still leaves a usable key entry.
void DataSet::indexAdd(DataSet& added) {
    DataSetUserData* index = XmlTree::indexOf(node);
    const char* keyName = getPrimaryKey();
    const char* uniqueName = getUniqueField();
    TiXmlElement* element = added.node;
    // An entry of the element itself is no duplicate of it.
    auto enter = [element](DataSetUserData::ElementMap& map, const std::string& text) {
        // emplace() never overwrites, so a disputed text stays with its first owner and lookups
        // keep finding that one. Entering the same element again succeeds.
        auto done = map.emplace(text, element);
        return done.second || done.first->second == element;
    };
    if (keyName) {
        // A plain key names an attribute: read it without splitting a path.
        DataSet k = !*keyName                                           ? added
                    : !strchr(keyName, '/') && !added.isType(LIST) ? added.getAttribute(keyName)
                                                                     : added.get(keyName);
        // The attribute exists but has no value here; an absent one has already thrown under its
        // own name.
        if (k == NullDataSet) throw NoSuchAttributeEx("Primary Key");
        std::string text = k.value();
        if (!enter(index->keyMap, text)) throw DuplicateElementEx(keyName, text);
    }
    // Unlike the key, the unique field is optional: an element without it, or with a null value,
    // gets no entry.
    if (uniqueName && added.isExist(uniqueName)) {
        DataSet v = added.getAttribute(uniqueName);
        if (v != NullDataSet) {
            std::string text = v.value();
            if (!enter(index->uniqueMap, text)) throw DuplicateElementEx(uniqueName, text);
        }
    }
    // This is not limited to objects, since a scalar read from text can have a UUID too.
    if (added.hasUUID()) {
        std::string uuid = added.getUUIDstr();
        if (!enter(index->uuidMap, uuid)) throw DBException("Duplicate UUID " + uuid);
    }
}

void DataSet::verifyPrimaryKey(const char* key) const {
    requireKind(LIST);
    if (!getPrimaryKey())
        throw DBException(std::string("Can't access a list with no primary key by name - ") +
                          (key ? key : ""));
}

// Tries the text as a key first and then as a UUID, so a key wins if both match. A list without a
// key throws even when throwIfMissing is false; the flag only covers a text that is not found.
DataSet DataSet::getByPrimaryKey(const char* key, bool throwIfMissing) const {
    verifyPrimaryKey(key);
    // Needs no null check, because verifyPrimaryKey() has passed only if the list has an index.
    DataSetUserData* index = XmlTree::indexOf(node);
    std::string text = key ? key : "";
    auto found = index->keyMap.find(text);
    if (found != index->keyMap.end()) return DataSet(root, found->second);
    found = index->uuidMap.find(text);
    if (found != index->uuidMap.end()) return DataSet(root, found->second);
    if (throwIfMissing) throw NoSuchKeyEx(getPrimaryKey(), text);
    return NullDataSet;
}

DataSet DataSet::findByPrimaryKey(const char* key) const {
    return getByPrimaryKey(key, false);
}

DataSet DataSet::getByUUID(const char* uuid) const {
    requireKind(LIST);
    DataSetUserData* index = XmlTree::indexOf(node);
    if (!uuid || !index) return NullDataSet;
    auto found = index->uuidMap.find(uuid);
    if (found == index->uuidMap.end()) return NullDataSet;
    return DataSet(root, found->second);
}

bool DataSet::hasUUID() const {
    return node && node->Attribute(UUID_ATTRIBUTE);
}

const char* DataSet::getUUIDstr() const {
    return node ? node->Attribute(UUID_ATTRIBUTE) : nullptr;
}

// An existing UUID is kept. The result tells callers such as setByPrimaryKey() whether a new one
// was made.
bool DataSet::generateUUID() {
    requireNode();
    if (hasUUID()) return false;
    node->SetAttribute(UUID_ATTRIBUTE, uuidString().stringVal());
    return true;
}

std::string DataSet::getUUIDBase64() const {
    if (!hasUUID()) return "";
    std::string text = uuidString(getUUIDstr()).base64();
    std::string::size_type pad = text.find('=');
    // Drops the padding. With '/' also replaced, the text can serve as a single path step instead
    // of being split in two.
    if (pad != std::string::npos) text.erase(pad);
    for (char& c : text)
        if (c == '/') c = '_';
    return text;
}

// Accepts "field=text", or a bare text that is looked up in the key field. The result holds
// copies, so changing a match does not change this list.
DataSet DataSet::query(const std::string& filter) {
    DataSet result(LIST, nullptr, nullptr, false);
    requireKind(LIST);
    // An empty list answers before the filter is parsed, so even a malformed filter such as a=b=c
    // raises nothing.
    if (!node->FirstChildElement()) return result;

    std::vector<std::string> parts;
    StringUtils::tokenize(filter, parts, "=");
    const char* keyName = getPrimaryKey();
    std::string field, wanted;
    if (parts.size() == 1) {
        std::string::size_type eq = filter.find('=');
        // One part can come from several forms. In "bob" and "=bob" the text is wanted in the key
        // field; in "role=" the '=' is at position 4, so role is the field and the wanted text
        // stays empty.
        if (eq == std::string::npos || eq == 0) {
            field = keyName ? keyName : "";
            wanted = parts[0];
        } else {
            field = parts[0];
        }
    } else if (parts.size() == 2) {
        field = parts[0];
        wanted = parts[1];
    } else {
        throw DBException("Invalid query filter " + filter);
    }

    // The index answers here, so letter case follows the list and a UUID is accepted as well. The
    // scan below compares texts exactly.
    if (keyName && field == keyName) {
        try {
            DataSet found = getByPrimaryKey(wanted.c_str(), true);
            result.add(found, -1, false);
        } catch (const DBException& e) {
            // A key that is not found counts as no match, not as an error.
            if (dbTraceOn()) DlogFunc(DLOG_DEBUG, "%s", e.details().c_str());
        }
        return result;
    }
    for (TiXmlElement* child = node->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        DataSet element(root, child);
        DataSet candidate;
        // Scalars are compared by their own text, whatever field was named.
        if (element.isType(VALUE)) {
            candidate = element;
        } else if (!field.empty()) {
            // An object lacking the field makes get() throw, which ends the whole query. With no
            // field at all, the candidate stays null and the object is passed over.
            candidate = element.get(field);
        }
        if (candidate != NullDataSet && candidate.value() == wanted) result.add(element, -1, false);
    }
    return result;
}

// No match gives null and several give an error. The single match belongs to the temporary result
// list, not to this one.
DataSet DataSet::querySingle(const std::string& filter) {
    DataSet matches = query(filter);
    int n = matches.length();
    if (n == 0) return NullDataSet;
    if (n > 1) throw DBException("Multiple results match filter " + filter);
    return matches.get(0);
}
