// Path walks and the reading, writing, adding and removing built on them.
#include <cstring>
#include <memory>

#include <tinyxml.h>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/DataSetTrace.h"
#include "db/XmlTree.h"

namespace {

// Elements from the top of the tree down to element, element included.
unsigned nestingOf(const TiXmlNode* element) {
    // The walk ends at the document node, for which ToElement() gives null, so only elements are
    // counted.
    unsigned depth = 0;
    for (; element && element->ToElement(); element = element->Parent()) ++depth;
    return depth;
}

// An indexed list keeps its count; one read from text is counted.
int childCount(const TiXmlElement* list) {
    if (const DataSetUserData* index = XmlTree::indexOf(list)) return index->children;
    int n = 0;
    for (const TiXmlElement* child = list->FirstChildElement(); child; child = child->NextSiblingElement())
        ++n;
    return n;
}

}  // namespace

// A null or empty path has no steps and returns this value itself.
DataSet DataSet::get(const char* path) const {
    requireNode();
    std::vector<std::string> steps = StringUtils::splitPath(path ? path : "");
    return advancePath(steps, steps.size());
}

DataSet DataSet::get(std::string path) const {
    return get(path.c_str());
}

DataSet DataSet::get(std::vector<std::string>& steps) const {
    return advancePath(steps, steps.size());
}

// Resolves one step, and the order of the tests is the rule: an object takes an attribute name, a
// keyed list a key or UUID, any other list a UUID or else a position. In a keyed list "0" is
// therefore a key and never the first element. The forWrite flag changes only the error text.
DataSet DataSet::walkStep(const DataSet& current, const std::string& step, bool forWrite) const {
    if (!current.isType(LIST)) return current.getAttribute(step.c_str());
    if (current.getPrimaryKey()) return current.getByPrimaryKey(step.c_str(), true);
    if (uuidString::isUUID(step.c_str())) return current.getByUUID(step.c_str());
    int position = 0;
    if (StringUtils::s2i(step, position)) return DataSet(current.root, getChildByIdx(current.node, position));
    throw TypeMismatchEx("string", forWrite ? "int" : "int or UUID or primaryKey");
}

// The count lets a caller stop early: remove() walks all but the last step to reach the container
// it has to change.
DataSet DataSet::advancePath(std::vector<std::string>& steps, unsigned int count) const {
    requireNode();
    if ((steps.empty() && count != 0) || count > steps.size()) throw InvalidAttributeEx("");
    DataSet current = *this;
    for (unsigned int i = 0; i < count; ++i) current = walkStep(current, steps[i], false);
    return current;
}

// The skipped steps are dropped without being walked: "a/b/c" with skip 2 looks up c directly in
// this value. Skipping all of them returns the value itself, and skipping more than there are
// throws.
DataSet DataSet::getSubPath(const char* path, unsigned int skip) const {
    std::vector<std::string> steps = StringUtils::splitPath(path ? path : "");
    if (steps.size() < skip) throw InvalidAttributeEx("");
    steps.erase(steps.begin(), steps.begin() + skip);
    if (steps.empty()) return *this;
    return get(steps);
}

// The number goes through the path rules as text, so 5 means the key "5" in a keyed list and
// position 5 in one without a key.
DataSet DataSet::getByKey(int n) const {
    return get(StringUtils::i2s(n).c_str());
}

// Throws if the attribute is absent, so callers that allow for that ask isExist() first. An
// attribute that exists without a value gives null.
DataSet DataSet::getAttribute(const char* name) const {
    requireKind(OBJECT);
    return DataSet(root, getAttributeByName(node, name));
}

TiXmlElement* DataSet::attributeSlot(const char* name) const {
    requireKind(OBJECT);
    return getAttributeByNameImpl(node, name);
}

bool DataSet::isExist(const char* name) const {
    requireKind(OBJECT);
    return getAttributeByNameImpl(node, name) != nullptr;
}

// Counts positions even in a keyed list, unlike a path step.
DataSet DataSet::get(int index) const {
    requireKind(LIST);
    return DataSet(root, getChildByIdx(node, index));
}

DataSet DataSet::getIndex(int index) const {
    return get(index);
}

int DataSet::length() const {
    requireKind(LIST);
    return childCount(node);
}

TiXmlElement* DataSet::getAttributeByNameImpl(TiXmlElement* object, const char* name) {
    if (!object || !name) return nullptr;
    for (TiXmlElement* att = object->FirstChildElement("att"); att;
         att = att->NextSiblingElement("att")) {
        const char* id = att->Attribute("id");
        // The comparison is exact, so attribute names respect letter case even where the list's
        // keys do not.
        if (id && strcmp(id, name) == 0) return att;
    }
    return nullptr;
}

TiXmlElement* DataSet::getAttributeByName(TiXmlElement* object, const char* name) {
    TiXmlElement* att = getAttributeByNameImpl(object, name);
    if (!att) throw NoSuchAttributeEx(name ? name : "");
    return att;
}

TiXmlElement* DataSet::getChildByIdx(TiXmlElement* list, int index) {
    int n = 0;
    if (index >= 0) {
        for (TiXmlElement* child = list->FirstChildElement(); child; child = child->NextSiblingElement()) {
            if (n == index) return child;
            ++n;
        }
    }
    // After a full walk n is the number of children. A negative index skips the walk, so the count
    // for the message has to be fetched.
    throw IndexOutOfBoundEx(index, index >= 0 ? n : childCount(list));
}

DataSet DataSet::set(const char* path, DataSet value) {
    requireNode();
    std::vector<std::string> steps = StringUtils::splitPath(path ? path : "");
    return set(steps, value);
}

DataSet DataSet::set(std::vector<std::string>& steps, DataSet& value) {
    requireNode();
    // An empty path replaces the very element this handle stands for, which is impossible at the
    // top of the tree.
    if (steps.empty()) {
        TiXmlElement* parent = parentElement();
        if (!parent) throw InvalidAttributeEx("\"\"");
        value.requireNode();
        DataSet list(root, parent);
        // The index needs the old key texts, and replaceChild() deletes the element that holds
        // them, so they are copied first. Without an index the copy is spared.
        DataSet oldCopy = list.hasIndexes() ? detachedCopy(node) : NullDataSet;
        std::uintptr_t old = ident(node);
        // The handle moves to the new element; its old pointer would no longer be valid.
        node = XmlTree::replaceChild(parent, node, *value.node);
        // Keep an enclosing list's index from pointing at the deleted element.
        if (oldCopy != NullDataSet) list.updateIndexOf(this, &oldCopy, old);
        return *this;
    }
    DataSet current = *this;
    // Walks all but the last step and creates objects that are absent or null on the way: setting
    // "inner/y" on an object without inner makes inner first.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        const std::string& step = steps[i];
        if (!current.isType(LIST)) {
            DataSet existing = current.isExist(step.c_str()) ? current.getAttribute(step.c_str())
                                                             : NullDataSet;
            if (existing != NullDataSet) {
                current = existing;
            } else {
                // A path from outside must not build a tree too deep to free,
                // print or read back: TinyXML recurses on all three. Room is
                // kept for the new object's own attribute and scalar.
                if (nestingOf(current.node) + 4 > MAX_XML_DEPTH)
                    throw DBException("Invalid path - elements nested deeper than " +
                                      StringUtils::i2s(MAX_XML_DEPTH) + " levels");
                current = current.setAttribute(step.c_str(), DataSet(OBJECT, nullptr, nullptr, false));
            }
        } else {
            // Elements of a list are not created on the way; a key or position that does not exist
            // throws.
            current = walkStep(current, step, true);
        }
    }
    return setAtStep(current, steps.back(), value);
}

// Follows the same order of cases as walkStep(), so a path written to is found again by reading
// it.
DataSet DataSet::setAtStep(DataSet& current, const std::string& step, DataSet& value) {
    if (!current.isType(LIST)) {
        // This name sets the object's type instead of an attribute, and the object itself is
        // returned.
        if (step == "__class__") {
            current.setTypeData(value.value().c_str());
            return current;
        }
        return current.setAttribute(step.c_str(), value);
    }
    if (current.getPrimaryKey()) return current.setByPrimaryKey(step.c_str(), value);
    if (uuidString::isUUID(step.c_str())) return current.setByUUID(step.c_str(), value);
    int position = 0;
    if (StringUtils::s2i(step, position)) return current.set(position, value);
    throw TypeMismatchEx("string", "int");
}

DataSet DataSet::setAttribute(const char* name, DataSet value) {
    requireNode();
    if (!name || !*name) throw InvalidAttributeEx("");
    requireKind(OBJECT);
    DataSet oldCopy, list;
    // Has to run before the change: it fills oldCopy with the element's old key text, which is
    // gone afterwards.
    bool rekey = isAttributePrimaryKey(oldCopy, list, name);

    // Build the new slot before the old one goes: value may lie below it.
    std::unique_ptr<TiXmlElement> att(new TiXmlElement("att"));
    att->SetAttribute("id", name);
    // A null value leaves the slot empty, so the attribute exists without a value.
    if (value.node) XmlTree::insertEnd(att.get(), *value.node);
    XmlTree::removeChild(node, getAttributeByNameImpl(node, name));
    TiXmlElement* stored = att.get();
    // TinyXML takes ownership here, hence the release(). Linking at the end also means that a
    // replaced attribute moves behind the others.
    node->LinkEndChild(att.release());

    // The element is the same before and after; only its text changes, so the old entry is removed
    // by identity and a new one made. If the new key is already taken this throws, with the
    // attribute already changed.
    if (rekey) list.updateIndexOf(this, &oldCopy, ident(node));
    return DataSet(root, stored);
}

DataSet DataSet::set(int index, DataSet value) {
    requireNode();
    value.requireNode();
    requireKind(LIST);
    // The UUID is set on the caller's value before it is stored, so both end up with the same one.
    if (value.isType(OBJECT)) value.generateUUID();
    return setElem(getChildByIdx(node, index), value);
}

// The new value may have a different key; the index then follows it, and the old key leads
// nowhere.
DataSet DataSet::setByPrimaryKey(const char* key, DataSet& value) {
    value.requireNode();
    if (value.isType(OBJECT) && value.generateUUID() && dbTraceOn())
        DlogFunc(DLOG_DEBUG, "setByPrimaryKey: UUID changed for value %s", key);
    return setElem(getByPrimaryKey(key, true).node, value);
}

DataSet DataSet::setByUUID(const char* uuid, DataSet& value) {
    value.requireNode();
    if (value.isType(OBJECT) && value.generateUUID())
        DlogFunc(DLOG_WARNING, "setByUUID: UUID changed for value %s", uuid ? uuid : "");
    // An unknown UUID gives a null element, which setElem() turns into an exception. The lookup by
    // key throws by itself.
    return setElem(getByUUID(uuid).node, value);
}

DataSet DataSet::setElem(TiXmlElement* old, DataSet& value) {
    if (!old) throw NullValueAccessEx();
    value.requireNode();
    // The copy keeps the old texts for the index, since replaceChild() deletes the element.
    DataSet oldCopy = detachedCopy(old);
    DataSet added(root, XmlTree::replaceChild(node, old, *value.node));
    updateIndexOf(&added, &oldCopy, ident(old));
    // Returns the handle that was passed in, not one to the element now in the list.
    return value;
}

// A negative pos appends; any other inserts before the element now at that position. In a list of
// two, pos 1 goes between them and pos 2 throws. The element is linked before it is indexed, so a
// duplicate key throws but leaves it in the list.
int DataSet::add(DataSet value, int pos, bool noUUID) {
    requireNode();
    value.requireNode();
    requireKind(LIST);
    if (noUUID)
        node->SetAttribute("noUUID", "1");
    else if (value.isType(OBJECT))
        value.generateUUID();
    // Position 0 of an empty list has no element to insert before, so it counts as an append.
    if (pos < 0 || (pos == 0 && !node->FirstChildElement())) {
        DataSet added(root, XmlTree::insertEnd(node, *value.node));
        updateIndexOf(&added, nullptr, 0);
        return length() - 1;
    }
    DataSet added(root, XmlTree::insertBefore(node, getChildByIdx(node, pos), *value.node));
    updateIndexOf(&added, nullptr, 0);
    return pos;
}

int DataSet::add(std::vector<std::string>& steps, DataSet value, int pos) {
    requireNode();
    return advancePath(steps, steps.size()).add(value, pos, false);
}

DataSet DataSet::remove(const char* name) {
    requireKind(OBJECT);
    TiXmlElement* att = getAttributeByName(node, name);
    // Copied first, because removeChild() deletes the attribute and the caller gets its content
    // back.
    DataSet removed = detachedCopy(att);
    XmlTree::removeChild(node, att);
    return removed;
}

DataSet DataSet::remove(int index) {
    requireKind(LIST);
    return removeElem(getChildByIdx(node, index));
}

DataSet DataSet::removeByPrimaryKey(const char* key) {
    return removeElem(getByPrimaryKey(key, true).node);
}

DataSet DataSet::removeByUUID(const char* uuid) {
    return removeElem(getByUUID(uuid).node);
}

DataSet DataSet::removeElem(TiXmlElement* element) {
    requireNode();
    if (!element) throw NullValueAccessEx();
    // Without this check an element of another list could be deleted while this list's index was
    // updated.
    if (element->Parent() != node)
        throw DBException("removeElem: trying to delete a child from the wrong parent");
    // Copy and identity are both taken before the deletion; the index needs the texts from one and
    // the number from the other.
    DataSet removed = detachedCopy(element);
    std::uintptr_t old = ident(element);
    XmlTree::removeChild(node, element);
    updateIndexOf(nullptr, &removed, old);
    return removed;
}

DataSet DataSet::remove(std::vector<std::string>& steps) {
    if (steps.empty()) {
        requireNode();
        throw InvalidAttributeEx("");
    }
    // Stops at the container, because the last step names what to remove and its meaning depends
    // on the container's kind.
    DataSet target = advancePath(steps, steps.size() - 1);
    const std::string& last = steps.back();
    if (!target.isType(LIST)) return target.remove(last.c_str());
    if (target.getPrimaryKey()) return target.removeByPrimaryKey(last.c_str());
    if (uuidString::isUUID(last.c_str())) return target.removeByUUID(last.c_str());
    int position = 0;
    if (StringUtils::s2i(last, position)) return target.remove(position);
    throw TypeMismatchEx("string", "int");
}

// In a keyed list this removes the one element with that key and throws if there is none.
// Otherwise it removes every scalar with that exact text and returns the copies in a list, which
// is empty if nothing matched.
DataSet DataSet::removeByName(const char* name) {
    requireKind(LIST);
    if (getPrimaryKey()) return removeByPrimaryKey(name);
    std::string text = name ? name : "";
    DlogFunc(DLOG_DEBUG, "removeByName for '%s' is done without an index", text.c_str());
    DataSet removed(LIST, nullptr, nullptr, false);
    TiXmlElement* child = node->FirstChildElement();
    while (child) {
        // Fetched before the removal, after which child can no longer be asked for its neighbour.
        TiXmlElement* next = child->NextSiblingElement();
        DataSet element(root, child);
        if (element.isType(VALUE) && element.value() == text) {
            removed.add(element, -1, false);
            DataSet copy = detachedCopy(child);
            std::uintptr_t old = ident(child);
            XmlTree::removeChild(node, child);
            // A scalar read from text may carry a uuid, and so an entry.
            updateIndexOf(nullptr, &copy, old);
        }
        child = next;
    }
    return removed;
}

DataSet::Iterator DataSet::remove(const Iterator& it) {
    requireKind(LIST);
    // An iterator from another tree is refused before anything is changed.
    if (it.tree() != root) throw DBException("Illegal erase by iterator");
    Iterator next = it;
    // Moves on first, because the element under it is about to be deleted; the caller continues
    // the loop with the returned iterator.
    ++next;
    removeElem(it.element());
    return next;
}

// Like the overload for elements, but it returns the following position instead of the removed
// content.
DataSet::Iterator DataSet::removeElem(const Iterator& it) {
    Iterator next = it;
    TiXmlElement* current = it.element();
    if (!current) throw NullValueAccessEx();
    requireNode();
    if (current->Parent() != node)
        throw DBException("removeElem: trying to delete a child from the wrong parent");
    // Advances only after the checks, yet before the deletion, while the current element still has
    // its link to the next.
    ++next;
    DataSet removed = detachedCopy(current);
    std::uintptr_t old = ident(current);
    XmlTree::removeChild(node, current);
    updateIndexOf(nullptr, &removed, old);
    return next;
}
