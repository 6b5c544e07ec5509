/*
 * Resolves a type name from the schema, such as "int" or "Item[]", to the object that validates
 * its values, and applies that object to single values and lists. The constructor picks the
 * implementation and checks the key rules once; validation then relies on both. Lists are indexed
 * first, so that duplicate keys surface, and their elements are validated afterwards. The validate
 * methods return whether they changed the data.
 */
#include "db/Type.h"

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/DBLog.h"
#include "db/DataSet.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/TypesMap.h"

Type::Type(Schema* schema, const char* typeText, const char* primaryKey, const char* unique,
           bool caseSensitive, bool noUUID)
    : mHasPrimaryKey(primaryKey != nullptr),
      mHasUnique(unique != nullptr),
      mPrimaryKey(primaryKey ? primaryKey : ""),
      mUniqueField(unique ? unique : ""),
      mTypeID(typeText ? typeText : ""),
      mCaseSensitive(caseSensitive),
      mNoUUID(noUUID) {
    mIsArray = StringUtils::endsWith(mTypeID, "[]");
    std::string base = mIsArray ? mTypeID.substr(0, mTypeID.size() - 2) : mTypeID;

    // Built-in names win over classes and enums of the same name, and only other names need the
    // schema. For "ipv4[]" the name looked up is "ipv4".
    mImpl = TypesMap::instance()->find(base);
    if (mImpl) {
        mHasRefs = mTypeID == "ref" || mTypeID == "ref[]";
    } else {
        try {
            // The class must already be loaded, and its reference flag is copied as it stands now.
            // A class naming itself or a later one therefore fails.
            SchemaClass* cls = schema->getClass(base);
            mImpl = cls;
            mIsClass = true;
            mHasRefs = cls->hasRefs();
        } catch (const NoSuchElementEx&) {
            // The enum lookup comes last and its exception is let through, so an unknown name is
            // reported as a missing enum.
            mImpl = schema->getEnum(base);
        }
    }
    checkConstraints();
}

void Type::checkConstraints() const {
    if (!mHasPrimaryKey && mHasUnique) throw DBException("Unique constraint with no primary key");
    if (mHasPrimaryKey && !mIsArray) throw DBException("Primary key can be defined only on arrays");
    if (mHasUnique && mUniqueField.empty()) throw DBException("Unique field must contain field name");
    // A list of scalars may be keyed by the elements' own text (empty key).
    if (!mIsArray || !mIsClass || !mHasPrimaryKey) return;
    if (mPrimaryKey.empty()) throw DBException("Primary key must contain field name");
    // The cast holds because mIsClass is set only where mImpl receives a SchemaClass.
    SchemaClass* cls = static_cast<SchemaClass*>(mImpl);
    try {
        cls->getField(mPrimaryKey);
        if (mHasUnique) cls->getField(mUniqueField);
    } catch (const DBException& e) {
        throw DBException("Invalid primary key or unique constraint", e);
    }
}

SchemaClass* Type::getClass(const char* classId) const {
    if (!mIsClass) throw DBException("A primitive type was referenced when a class was expected");
    SchemaClass* cls = static_cast<SchemaClass*>(mImpl);
    if (!classId) return cls;
    return cls->getRealSchemaClass(classId);
}

DataSet Type::getDefault() const {
    // A list starts out empty, not null; scalars and enums start as null.
    if (mIsArray) return DataSet(DataSet::LIST, nullptr, nullptr, false);
    if (mIsClass) return getClass(nullptr)->construct();
    return DataSet::NullDataSet;
}

bool Type::validate(DataSet& value, bool isElement, void* limits,
                    TypeInterface::ErrorHandling mode, DataSet& context,
                    std::vector<std::string>* messages) const {
    // The load check looks at structure only: scalars and enums pass.
    bool checkValues = mIsClass || mode != TypeInterface::EH_LOAD_CHECK;
    if (!mIsArray) return checkValues && mImpl->validate(value, limits, mode, context, messages);

    if (!isElement) return validateList(value, limits, mode, context, messages);

    bool changed = false;
    // The id is generated before validation, so a new object is validated with its UUID in place.
    if (mIsClass && !mNoUUID && value != DataSet::NullDataSet && value.isType(DataSet::OBJECT))
        changed = value.generateUUID();
    if (checkValues) changed |= mImpl->validate(value, limits, mode, context, messages);
    return changed;
}

namespace {

bool repairing(TypeInterface::ErrorHandling mode) {
    return mode == TypeInterface::EH_REPAIR || mode == TypeInterface::EH_IMPORT;
}

// Takes a bad element out of a list being repaired, and says so.
void removeElement(DataSet& list, TiXmlElement* element, const std::string& typeText,
                   const Exception& e, std::vector<std::string>* messages) {
    // Callers that collect messages get the text; otherwise the removal goes to the log.
    if (messages)
        messages->push_back("Removed " + typeText + " element - " + e.details());
    else
        DBLogRemoveArrayElement(typeText, e.details(), "");
    list.removeElem(element);
}

TiXmlElement* previousElement(TiXmlNode* node) {
    // TinyXML steps backwards by node, so text and comments are skipped by hand.
    for (node = node->PreviousSibling(); node && !node->ToElement(); node = node->PreviousSibling()) {
    }
    return node ? node->ToElement() : nullptr;
}

TiXmlElement* lastElement(TiXmlElement* list) {
    TiXmlNode* last = list->LastChild();
    if (!last || last->ToElement()) return last ? last->ToElement() : nullptr;
    return previousElement(last);
}

}  // namespace

bool Type::validateList(DataSet& list, void* limits, TypeInterface::ErrorHandling mode,
                        DataSet& context, std::vector<std::string>* messages) const {
    if (list == DataSet::NullDataSet) return false;
    if (!list.isType(DataSet::LIST)) throw TypeMismatchEx(list.getType(), "list");

    bool changed = false;
    bool rebuild = false;
    const char* key = getPrimaryKey();
    const char* listKey = list.getPrimaryKey();
    // An existing index is kept only if it was built on the same key the schema names.
    if (key && (!list.hasIndexes() || !listKey || mPrimaryKey != listKey)) {
        list.createIndex(key, getUniqueField(), mCaseSensitive);
        rebuild = true;
    } else if (!list.hasIndexes() && mIsClass) {
        // Lists of objects are indexed even without a key.
        list.createIndex(nullptr, nullptr, false);
        rebuild = true;
    }
    // A list read from text keeps the "key" of its XML even where the
    // schema has none; read it again so that the schema's word counts.
    if (rebuild) listKey = list.getPrimaryKey();
    if (!key && listKey) {
        list.resetPrimaryKey();
        changed = true;
    }

    bool uuids = mIsClass && !mNoUUID;
    if (rebuild) {
        // In document order, so that of two elements with one key the first
        // stays. A repair removes only the element that does not fit in.
        for (TiXmlElement* child = list.getElement()->FirstChildElement(); child;) {
            // Fetched first because a repair may delete child. With keys a, b, a, the second a is
            // removed and the first stays.
            TiXmlElement* next = child->NextSiblingElement();
            DataSet element(list.getRoot(), child);
            if (uuids && element.isType(DataSet::OBJECT)) changed |= element.generateUUID();
            try {
                list.updateIndex(&element, nullptr);
            } catch (const DBException& e) {
                // Outside repair and import, the first bad element ends the whole validation.
                if (!repairing(mode)) throw;
                removeElement(list, child, mTypeID, e, messages);
                changed = true;
            }
            child = next;
        }
    }

    if (!mIsClass && mode == TypeInterface::EH_LOAD_CHECK) return changed;
    // Last to first: a removal leaves the elements still to visit in place.
    for (TiXmlElement* child = lastElement(list.getElement()); child;) {
        // Taken before validating, since child may be gone afterwards.
        TiXmlElement* before = previousElement(child);
        DataSet element(list.getRoot(), child);
        if (uuids && element.isType(DataSet::OBJECT)) changed |= element.generateUUID();
        try {
            // The limits apply to each element, not to the length of the list.
            changed |= mImpl->validate(element, limits, mode, context, messages);
        } catch (const DBException& e) {
            if (!repairing(mode)) throw;
            removeElement(list, child, mTypeID, e, messages);
            changed = true;
        }
        child = before;
    }
    return changed;
}
