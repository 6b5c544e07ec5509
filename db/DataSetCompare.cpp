// Cloning, deep comparison, list comparison and joins of DataSet.
#include <set>
#include <strings.h>

#include <tinyxml.h>

#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/XmlTree.h"

namespace {

// Null counts as empty text, so a val without text equals one holding "".
bool sameTextIgnoringCase(const char* a, const char* b) {
    return strcasecmp(a ? a : "", b ? b : "") == 0;
}

}  // namespace

// Cloning an element deep in a tree gives an independent tree with that element on top; a null
// handle clones to a null handle.
DataSet DataSet::clone() const {
    if (!node) return NullDataSet;
    return detachedCopy(node);
}

int DataSet::numAtrributes() const {
    requireKind(OBJECT);
    int n = 0;
    for (TiXmlElement* att = node->FirstChildElement("att"); att; att = att->NextSiblingElement("att"))
        ++n;
    return n;
}

// Compares content deeply: scalars ignoring case, attributes by name and list elements regardless
// of order. Two null handles are equal, a null and a non-null one are not.
bool DataSet::equal(DataSet other, bool byUUID) const {
    if (node == other.node) return true;
    if (!node || !other.node) return false;
    // A NoSuchAttributeEx raised anywhere during the comparison means the trees differ; other
    // exceptions reach the caller.
    try {
        if (std::string(node->Value()) != other.node->Value()) return false;
        if (isType(VALUE)) return sameTextIgnoringCase(node->GetText(), other.node->GetText());
        if (isType(OBJECT)) {
            // Equal counts let one walk suffice: once each name here is found in other, other has
            // no room for an extra one. {a, b} against {a, b, c} already fails here.
            if (numAtrributes() != other.numAtrributes()) return false;
            // UUIDs are compared ignoring case, as everywhere else.
            if (byUUID && hasUUID() && !sameTextIgnoringCase(getUUIDstr(), other.getUUIDstr()))
                return false;
            for (Iterator it = begin(); it != end(); ++it) {
                const char* name = it.getName();
                if (!name || !other.isExist(name)) return false;
                if (!(*it).equal(other.getAttribute(name), byUUID)) return false;
            }
            return true;
        }
        if (isType(LIST)) {
            if (length() != other.length()) return false;
            const char* key = getPrimaryKey();
            // Elements that are no objects pair one to one by content.
            std::set<TiXmlElement*> used;
            for (Iterator it = begin(); it != end(); ++it) {
                DataSet element = *it;
                DataSet counterpart;
                // Objects are paired by UUID or by this list's key. Without byUUID and with a null
                // or empty key no counterpart is found, so such lists compare unequal unless they
                // are empty or the same element.
                if (element.isType(OBJECT)) {
                    if (byUUID) {
                        counterpart = other.getByUUID(element.getUUIDstr());
                    } else if (key && *key) {
                        counterpart = other.findByPrimaryKey(element.get(key).value().c_str());
                    }
                } else {
                    for (Iterator o = other.begin(); o != other.end(); ++o) {
                        // An element already paired cannot serve again. For [a, a] against [a, b]
                        // the second a finds only b left, so the lists differ.
                        if (!used.count(o.element()) && element.equal(*o, byUUID)) {
                            counterpart = *o;
                            used.insert(o.element());
                            break;
                        }
                    }
                }
                if (counterpart == NullDataSet || !element.equal(counterpart, byUUID)) return false;
            }
            return true;
        }
        return false;
    } catch (const NoSuchAttributeEx&) {
        return false;
    }
}

// Fills names with the attributes that differ or exist on one side only and returns their number,
// or -1 when either side is null or no object. {a=1, b=2} against {a=1, b=3, c=4} gives b, c and
// 2.
int DataSet::getDifferences(DataSet other, std::vector<std::string>& names, bool byUUID) const {
    names.clear();
    if (!node || !other.node || !isType(OBJECT) || !other.isType(OBJECT)) return -1;
    if (node == other.node) return 0;
    for (Iterator it = begin(); it != end(); ++it) {
        const char* name = it.getName();
        if (!name) continue;
        if (!other.isExist(name) || !(*it).equal(other.getAttribute(name), byUUID))
            names.push_back(name);
    }
    // Adds only names absent here; shared names were judged in the first walk and would otherwise
    // appear twice.
    for (Iterator it = other.begin(); it != other.end(); ++it) {
        const char* name = it.getName();
        if (name && !isExist(name)) names.push_back(name);
    }
    return static_cast<int>(names.size());
}

// compareLists() passes the first child of each list; null stands for an empty list and is
// accepted.
void DataSet::verifyComparisonChild(TiXmlElement* child, bool byUUID) const {
    if (!child) return;
    if (!element_is_type(child->Value(), OBJECT)) throw TypeMismatchEx(child->Value(), "obj");
    if (byUUID && !child->Attribute(UUID_ATTRIBUTE)) throw NoSuchAttributeEx(UUID_ATTRIBUTE);
}

namespace {

// The element of list matching element by UUID or by list's primary key.
DataSet counterpartIn(const DataSet& list, DataSet& element, const char* keyName, bool byUUID) {
    // An empty list may have no key at all, so it is answered before any lookup.
    if (list.length() == 0) return DataSet::NullDataSet;
    if (byUUID) return list.getByUUID(element.getUUIDstr());
    return list.findByPrimaryKey(element.get(keyName).value().c_str());
}

void requireLists(const DataSet& self, const DataSet& other) {
    if (!self.isType(DataSet::LIST) || !other.isType(DataSet::LIST))
        throw TypeMismatchEx(self.getType(), "list");
}

}  // namespace

// Sorts the differences of two object lists into four result lists, which must all exist and are
// added to, not cleared. With keys 1, 2 here and 2, 3 in other, 1 goes to onlyInThis, 3 to
// onlyInOther, and 2 to both changed lists if its contents differ.
void DataSet::compareLists(DataSet& other, DataSet& onlyInOther, DataSet& onlyInThis,
                           DataSet& changedThis, DataSet& changedOther, bool byUUID) {
    if (!node || !other.node || !onlyInOther.node || !onlyInThis.node || !changedThis.node ||
        !changedOther.node)
        throw NullValueAccessEx();
    if (node == other.node) return;
    requireLists(*this, other);
    int thisLength = length();
    int otherLength = other.length();
    if (thisLength == 0 && otherLength == 0) return;
    verifyComparisonChild(node->FirstChildElement(), byUUID);
    verifyComparisonChild(other.node->FirstChildElement(), byUUID);
    // A key is demanded only of a list with elements, as empty ones are never searched by key.
    if (!byUUID && ((thisLength > 0 && !getPrimaryKey()) || (otherLength > 0 && !other.getPrimaryKey())))
        throw NoSuchAttributeEx("Primary Key");

    for (Iterator it = begin(); it != end(); ++it) {
        DataSet element = *it;
        DataSet counterpart = counterpartIn(other, element, getPrimaryKey(), byUUID);
        if (counterpart == NullDataSet) {
            onlyInThis.add(element, -1, false);
        } else if (!element.equal(counterpart, byUUID)) {
            // Both versions of a changed element are recorded together, one in each list.
            changedThis.add(element, -1, false);
            changedOther.add(counterpart, -1, false);
        }
    }
    // The reverse walk looks only for missing counterparts, since changed pairs were recorded by
    // the first one.
    for (Iterator it = other.begin(); it != other.end(); ++it) {
        DataSet element = *it;
        if (counterpartIn(*this, element, other.getPrimaryKey(), byUUID) == NullDataSet)
            onlyInOther.add(element, -1, false);
    }
}

namespace {

// Whether list holds a scalar with text: exactly, or as a list of scalars
// keyed by their own text compares its keys.
bool holdsScalar(const DataSet& list, const std::string& text) {
    const char* key = list.getPrimaryKey();
    // An empty key name, unlike a null one, marks a list keyed by its scalars' own text, so the
    // index answers. Other lists are scanned, where "A" does not match "a".
    if (key && !*key) return list.findByPrimaryKey(text.c_str()) != DataSet::NullDataSet;
    for (DataSet::Iterator it = list.begin(); it != list.end(); ++it) {
        DataSet element = *it;
        if (element.isType(DataSet::VALUE) && element.value() == text) return true;
    }
    return false;
}

}  // namespace

// Reports scalars found on one side only. Results receive new scalars built from the text, so
// neither input's elements are handed over; an element that is no scalar makes value() throw.
void DataSet::compareScalarLists(DataSet& other, DataSet& onlyInOther, DataSet& onlyInThis) {
    if (!node || !other.node || !onlyInOther.node || !onlyInThis.node) throw NullValueAccessEx();
    if (node == other.node) return;
    requireLists(*this, other);
    // Texts are matched as texts, never read as query filters.
    for (Iterator it = begin(); it != end(); ++it) {
        std::string text = (*it).value();
        if (!holdsScalar(other, text)) onlyInThis.add(DataSet(text.c_str()), -1, false);
    }
    for (Iterator it = other.begin(); it != other.end(); ++it) {
        std::string text = (*it).value();
        if (!holdsScalar(*this, text)) onlyInOther.add(DataSet(text.c_str()), -1, false);
    }
}

// Makes one row object per element of the first list, with one attribute per list, named by the
// pair's string. Keys found only in later lists produce no row: joining keys 1, 2 with 2, 3 gives
// rows for 1 and 2.
DataSet DataSet::joinListsByPrimaryKey(std::vector<std::pair<std::string, DataSet> >& lists) {
    if (lists.size() < 2) throw DBException("At least 2 lists are required for a join");
    DataSet result(LIST, nullptr, nullptr, false);
    for (auto& entry : lists) {
        // All lists are checked before the first row is built; an empty list needs no key because
        // it is never searched.
        if (entry.second.length() > 0 && !entry.second.getPrimaryKey())
            throw DBException("Can't join lists by primary key - list " + entry.first +
                              " doesn't contain primary key");
    }
    DataSet& first = lists[0].second;
    for (Iterator it = first.begin(); it != first.end(); ++it) {
        DataSet element = *it;
        // The key text is read through the first list's key field and looked up through each other
        // list's own index, so the key fields may have different names.
        std::string key = element.get(first.getPrimaryKey()).value();
        DataSet row(OBJECT, nullptr, nullptr, false);
        row.setAttribute(lists[0].first.c_str(), element);
        for (size_t i = 1; i < lists.size(); ++i) {
            DataSet& list = lists[i].second;
            DataSet match = list.length() > 0 ? list.findByPrimaryKey(key.c_str()) : NullDataSet;
            row.setAttribute(lists[i].first.c_str(), match);
        }
        result.add(row, -1, false);
    }
    return result;
}
