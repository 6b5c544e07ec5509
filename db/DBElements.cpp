// Adding and removing one element of a stored list of objects: checked
// against the list's index and recorded as an element change, so that
// neither the write nor its commit copies the rest of the list.
#include <strings.h>

#include <cstring>

#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBEngine.h"
#include "db/DBException.h"
#include "db/Field.h"
#include "db/XmlTree.h"

namespace {

// Selects one of the three maps of a list index. textIn takes the matching text from an element,
// so pending elements can be compared by the same three texts as stored ones.
enum IndexMap { KEY_MAP, UNIQUE_MAP, UUID_MAP };

// The text element has in one of the list's index maps.
bool textIn(const DataSet& element, IndexMap map, const std::string& keyName, const char* uniqueName,
            std::string& text) {
    if (element == DataSet::NullDataSet || !element.isType(DataSet::OBJECT)) return false;
    if (map == UUID_MAP) {
        const char* uuid = element.getUUIDstr();
        if (uuid) text = uuid;
        return uuid != nullptr;
    }
    // An empty key name means the list has no primary key. Without a name for the chosen map, the
    // element has no text in it.
    const char* name = map == KEY_MAP ? (keyName.empty() ? nullptr : keyName.c_str()) : uniqueName;
    if (!name || !element.isExist(name)) return false;
    DataSet value = element.getAttribute(name);
    if (value == DataSet::NullDataSet || !value.isType(DataSet::VALUE)) return false;
    text = value.value();
    return true;
}

// Without caseSensitive, Docs and docs count as the same text.
bool sameText(const std::string& a, const std::string& b, bool caseSensitive) {
    return caseSensitive ? a == b : strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The list as the transaction sees it: the stored one with the element
// changes pending at its path.
class ListView {
public:
    ListView(const DataSet& stored, const std::string& path, const std::string& keyName,
             bool caseSensitive, DBTransaction* txn)
        : mStored(stored), mPath(DBTransaction::normalizePath(path)), mKeyName(keyName),
          mCaseSensitive(caseSensitive), mTxn(txn) {}

    // Counts without building the list: 3 stored elements, one pending add and one pending removal
    // give 3.
    int length() const {
        int n = mStored.length();
        forPending([&n](const DBTransaction::SubTreeChange& c) {
            n += c.kind == DBTransaction::ADD_ELEMENT ? 1 : -1;
            return false;
        });
        return n;
    }

    // Whether an element of the list holds text in map.
    bool taken(IndexMap map, const std::string& text) const {
        // Case can matter for the primary key only; pending unique values and UUIDs are compared
        // without regard to it.
        bool caseSensitive = map == KEY_MAP && mCaseSensitive;
        const char* unique = mStored.getUniqueField();
        // The last pending change that holds text decides.
        const DBTransaction::SubTreeChange* last = nullptr;
        forPending([&](const DBTransaction::SubTreeChange& c) {
            std::string held;
            if (textIn(c.data, map, mKeyName, unique, held) && sameText(held, text, caseSensitive)) last = &c;
            return false;
        });
        // A removal carries the whole element, so it frees the key, unique value and UUID
        // together, although the stored index still holds them. If b is removed and added again,
        // the add comes last and b is taken.
        if (last) return last->kind == DBTransaction::ADD_ELEMENT;
        // The index is used without a null check: elementList lets only lists with indexes
        // through.
        const DataSetUserData* index = XmlTree::indexOf(mStored.getElement());
        const DataSetUserData::ElementMap& entries =
            map == KEY_MAP ? index->keyMap : map == UNIQUE_MAP ? index->uniqueMap : index->uuidMap;
        return entries.find(text) != entries.end();
    }

    // The checks that adding element to the indexed list makes.
    void checkFits(DataSet& element) const {
        // Alters nothing and throws at the first clash. The key must be present if the list has
        // one, while a missing unique value or UUID is accepted.
        if (!mKeyName.empty()) {
            DataSet key = element.get(mKeyName.c_str());
            if (key == DataSet::NullDataSet) throw NoSuchAttributeEx("Primary Key");
            std::string text = key.value();
            if (taken(KEY_MAP, text)) throw DuplicateElementEx(mKeyName, text);
        }
        const char* unique = mStored.getUniqueField();
        if (unique && element.isExist(unique)) {
            DataSet value = element.getAttribute(unique);
            if (value != DataSet::NullDataSet) {
                std::string text = value.value();
                if (taken(UNIQUE_MAP, text)) throw DuplicateElementEx(unique, text);
            }
        }
        if (element.hasUUID()) {
            std::string uuid = element.getUUIDstr();
            if (taken(UUID_MAP, uuid)) throw DBException("Duplicate UUID " + uuid);
        }
    }

    // The element that step names, as a read of the list would find it.
    DataSet find(const std::string& step) const {
        // Starts from the stored element and replays the pending changes in order. After a removal
        // of a and an add of a new a, the stored one is dropped and the new one found. Removals
        // are matched by UUID, so removing another element leaves the result alone.
        DataSet found = mKeyName.empty() ? mStored.getByUUID(step.c_str())
                                         : mStored.findByPrimaryKey(step.c_str());
        forPending([&](const DBTransaction::SubTreeChange& c) {
            if (c.kind == DBTransaction::ADD_ELEMENT) {
                if (c.names(step)) found = c.data;
            } else if (found != DataSet::NullDataSet && found.hasUUID() && c.data.hasUUID() &&
                       strcasecmp(found.getUUIDstr(), c.data.getUUIDstr()) == 0) {
                found = DataSet();
            }
            return false;
        });
        return found;
    }

private:
    template <typename Fn>
    void forPending(Fn fn) const {
        // Without a transaction the view is the stored list alone.
        if (!mTxn) return;
        // fn can end the walk by returning true. The callers here return false, because a later
        // change can overrule an earlier one.
        for (DBTransaction::Changes::iterator it = mTxn->begin(); it != mTxn->end(); ++it)
            if (it->isElement() && it->path == mPath && fn(*it)) return;
    }

    DataSet mStored;
    std::string mPath;
    // Empty for a list without a primary key; find then looks elements up by UUID.
    std::string mKeyName;
    bool mCaseSensitive;
    DBTransaction* mTxn;
};

}  // namespace

// Decides whether a list can be changed element by element. False is no error but sends the caller
// the whole-list way, and out is filled only on true.
bool DB::elementList(const std::string& listPath, DBTransaction* txn, ElementList& out) {
    std::vector<std::string> elements = StringUtils::splitPath(listPath);
    if (elements.empty()) return false;
    Engines::iterator engine = mEngines.find(elements[0]);
    if (engine == mEngines.end() || !engine->second->keepsElements()) return false;
    // ListView can lay only element changes over the stored list, so other changes that affect it
    // rule this way out.
    if (txn && !txn->onlyElementChangesAt(listPath)) return false;
    const Type* type = nullptr;
    DataSet stored;
    try {
        bool inArray = false;
        type = &getFieldFromPath(listPath, inArray)->getType();
        // Elements need UUIDs because a commit names the element to drop by its UUID.
        if (inArray || !type->isArray() || !type->isClass() || type->isNoUUID()) return false;
        // Read without the transaction; ListView adds the pending changes, which would otherwise
        // count twice.
        stored = getFromEngine(listPath);
    } catch (const DBException&) {
        return false;  // the whole-list way reports it
    }
    if (stored == DataSet::NullDataSet || !stored.isType(DataSet::LIST) || !stored.hasIndexes())
        return false;
    const char* key = type->getPrimaryKey();
    const char* listKey = stored.getPrimaryKey();
    // Type and stored list must both have no key, or both name the same non-empty one. A type with
    // key name and a list without a key is turned down.
    if ((key == nullptr) != (listKey == nullptr) || (key && (!*key || std::strcmp(key, listKey) != 0)))
        return false;
    out.stored = stored;
    out.keyName = key ? key : "";
    out.caseSensitive = XmlTree::indexOf(stored.getElement())->caseSensitive;
    return true;
}

// Returns false, with nothing recorded, if the list cannot be handled by element, and throws if
// the element is refused. The checks come before addElementChange, so a refusal leaves the
// transaction as it was.
bool DB::addElement(const std::string& listPath, DataSet& element, DBTransaction* txn, int index,
                    std::string& elementPath) {
    ElementList list;
    if (element == DataSet::NullDataSet || !elementList(listPath, txn, list)) return false;
    ListView view(list.stored, listPath, list.keyName, list.caseSensitive, txn);
    // Done before the checks and the clone, so the recorded element has the UUID that a later
    // removal needs.
    if (element.isType(DataSet::OBJECT)) element.generateUUID();
    int length = view.length();
    int position = index;
    // A negative index appends, as does 0 in an empty list. With 3 elements, -1 gives position 3,
    // 0 to 2 are taken as they are, and 3 is refused.
    if (index < 0 || (index == 0 && length == 0))
        position = length;
    else if (index >= length)
        throw IndexOutOfBoundEx(index, length);
    view.checkFits(element);
    elementPath = listPath + "/" + StringUtils::i2s(position);
    validate(elementPath, element);
    // Validation may have filled in the key or the unique field.
    view.checkFits(element);
    verifyRefAdd(listPath, element, txn, elementPath);
    // The clone keeps later edits of the caller's element out of the transaction. The index is
    // recorded as given; the computed position serves only for elementPath.
    if (txn)
        txn->addElementChange(listPath, DBTransaction::ADD_ELEMENT, element.clone(), index,
                              list.keyName, list.caseSensitive);
    return true;
}

// Returns false for the whole-list way and throws if the element does not exist. removed receives
// a full clone, from which ListView can later tell which texts became free.
bool DB::findRemoved(const std::string& listPath, std::string& step, DBTransaction* txn,
                     ElementList& list, DataSet& removed) {
    if (step.find('#') != std::string::npos || !elementList(listPath, txn, list)) return false;
    // A position in a list without key counts what the transaction added
    // and removed: left to the whole-list way.
    if (list.keyName.empty() && !uuidString::isUUID(step.c_str())) return false;
    ListView view(list.stored, listPath, list.keyName, list.caseSensitive, txn);
    DataSet found = view.find(step);
    if (found == DataSet::NullDataSet) {
        if (!list.keyName.empty()) throw NoSuchKeyEx(list.keyName, step);
        throw NullValueAccessEx();
    }
    removed = found.clone();
    return true;
}

// Takes the path of the list, not of the element. A removal appends the UUID, which still names
// the right element after earlier changes have shifted the positions.
void DB::applyElementChange(const DBTransaction::SubTreeChange& change) {
    std::vector<std::string> elements = StringUtils::splitPath(change.path);
    if (elements.empty()) throw DBException("Empty DB name specified");
    DBEngine* engine = getEngineByName(elements[0]);
    elements.erase(elements.begin());
    if (change.kind == DBTransaction::ADD_ELEMENT) {
        engine->storeElement(elements, change.data, change.position);
        return;
    }
    const char* uuid = change.data.getUUIDstr();
    if (!uuid) throw NullValueAccessEx();
    elements.push_back(uuid);
    engine->dropElement(elements);
}
