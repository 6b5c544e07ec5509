// Default objects of a class and the validation walk over its objects.
#include <cstring>

#include <tinyxml.h>

#include "common/Dlog.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "db/Field.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"

// Walks the fields in map order, so the attributes come out in field name order. A declared
// default wins; a mandatory field without one takes its type's default, such as a nested object
// for a class type or an empty list; an optional one stays null but still gets its attribute.
DataSet SchemaClass::construct() const {
    DataSet object(DataSet::OBJECT, mId.c_str(), nullptr, false);
    for (const auto& entry : mFields) {
        Field* field = entry.second.field;
        DataSet value;
        if (field->getDefault())
            value = *field->getDefault();
        else if (field->isMandatory())
            value = field->getType().getDefault();
        object.setAttribute(entry.first.c_str(), value);
    }
    return object;
}

// Builds the default object on first need and keeps it in the caller's defaults and built, so a
// walk that repairs several fields constructs it once and a walk without repairs does not
// construct it. The field must belong to this class, because its value is looked up by name in
// that object.
DataSet SchemaClass::generateDefaults(DataSet& defaults, bool& built,
                                      FieldsMap::const_iterator field) const {
    if (!built) {
        defaults = construct();
        built = true;
    }
    DataSet value = defaults.getAttribute(field->first.c_str());
    if (value == DataSet::NullDataSet && field->second.field->isMandatory())
        return field->second.field->getType().getDefault();
    return value;
}

namespace {

// One object's walk: the state that its field checks share.
class ObjectWalk {
public:
    ObjectWalk(const SchemaClass& cls, DataSet& value, TypeInterface::ErrorHandling mode,
               DataSet& context, std::vector<std::string>* messages)
        : mClass(cls),
          mValue(value),
          mMode(mode),
          mContext(context),
          mMessages(messages) {}

    bool run();

private:
    // False when the load check has to stop.
    bool checkField(SchemaClass::FieldsMap::const_iterator it);
    bool keepCurrent(SchemaClass::FieldsMap::const_iterator it, DataSet& current,
                     const DBException& e);
    void useDefault(SchemaClass::FieldsMap::const_iterator it, const DBException& e);
    void addNested(const std::string& name, const DBExceptions& nested);
    void dropUndeclared();
    std::string fieldName(const std::string& name) const { return mClass.getId() + "." + name; }

    // The "att" element of that name, tried first at the element after the
    // last one found; null when there is none.
    TiXmlElement* slotOf(const std::string& name) const;
    // Made at the first error: most objects have none.
    DataSet& errors() {
        if (mErrors == DataSet::NullDataSet) mErrors = DataSet(DataSet::LIST, nullptr, nullptr, false);
        return mErrors;
    }

    const SchemaClass& mClass;
    DataSet& mValue;
    // Where the next field's attribute is likely to be; null when unknown or
    // when the object's attributes have changed since.
    TiXmlElement* mNext = nullptr;
    TypeInterface::ErrorHandling mMode;
    DataSet& mContext;
    std::vector<std::string>* mMessages;
    DataSet mErrors;
    DataSet mDefaults;
    bool mDefaultsBuilt = false;
    bool mChanged = false;
};

// The result tells whether the object was changed. A load check that stops early gives false even
// if defaults were filled in before. Faults gathered by errors() are thrown together after the
// last field and before undeclared attributes are removed, so an object that fails this way keeps
// them.
bool ObjectWalk::run() {
    for (SchemaClass::FieldsMap::const_iterator it = mClass.begin(); it != mClass.end(); ++it)
        if (!checkField(it)) return false;
    if (mErrors != DataSet::NullDataSet && mErrors.length() > 0) throw DBExceptions(mErrors);
    if (mMode == TypeInterface::EH_LOAD_CHECK) return mChanged;
    dropUndeclared();
    return mChanged;
}

// The hint counts when it is an "att" element with the wanted id. A sibling that belongs to
// another field costs a search by name but cannot yield a wrong slot.
TiXmlElement* ObjectWalk::slotOf(const std::string& name) const {
    if (mNext && strcmp(mNext->Value(), "att") == 0) {
        const char* id = mNext->Attribute("id");
        if (id && name == id) return mNext;
    }
    return mValue.attributeSlot(name.c_str());
}

bool ObjectWalk::checkField(SchemaClass::FieldsMap::const_iterator it) {
    const std::string& name = it->first;
    Field* field = it->second.field;

    DataSet current;
    if (mMode == TypeInterface::EH_IMPORT) {
        // The mode is a member, so the switch to repair below also holds for the remaining fields
        // of this object.
        try {
            current = mContext.getAttribute(name.c_str());
        } catch (const Exception&) {
            // Nothing to keep: repair this object instead.
            mMode = TypeInterface::EH_REPAIR;
        }
    }

    TiXmlElement* slot = slotOf(name);
    // Cleared before the field is touched, because a default or a repair may add or replace
    // elements and leave the pointer stale. It is set again after an existing attribute has passed
    // its check.
    mNext = nullptr;
    DataSet fieldValue;
    if (slot) {
        fieldValue = DataSet(mValue.getRoot(), slot);
    } else {
        // A missing attribute is added with its default in every mode, load check included, and
        // then checked like a stored one, so a mandatory string whose default is null still fails.
        fieldValue = mValue.setAttribute(name.c_str(),
                                         mClass.generateDefaults(mDefaults, mDefaultsBuilt, it));
        mChanged = true;
    }

    try {
        DataSet none;
        DataSet& context = mMode == TypeInterface::EH_IMPORT ? current : none;
        mChanged |= field->validate(fieldValue, false, mMode, context, mMessages);
        // Stored objects list their attributes in the order of the fields.
        if (slot) mNext = slot->NextSiblingElement();
    } catch (DBException& e) {
        // An exception thrown by useDefault() inside this handler is not caught by the catch
        // clauses that follow; it leaves the walk and reaches the code that validates the
        // enclosing value.
        switch (mMode) {
        case TypeInterface::EH_LOAD_CHECK:
            return false;
        case TypeInterface::EH_IMPORT:
            mChanged = true;
            if (keepCurrent(it, current, e)) break;
            useDefault(it, e);
            break;
        case TypeInterface::EH_REPAIR:
            mChanged = true;
            useDefault(it, e);
            break;
        default:
            // Names the record by the field alone; enclosing walks put their own field names in
            // front in addNested().
            e.setAtt(name);
            errors().add(e.toDataSet());
            break;
        }
    } catch (const DBExceptions& nested) {
        addNested(name, nested);
    } catch (const Exception& e) {
        throw Exception("BUG: Caught an exception that should have been a DB exception.", e);
    }
    return true;
}

// Tries the value from the current settings in place of the faulty one. It is written into the
// object after the copy has passed a repair check, so a false result leaves the object as it was
// for useDefault().
bool ObjectWalk::keepCurrent(SchemaClass::FieldsMap::const_iterator it, DataSet& current,
                             const DBException& e) {
    try {
        // Repair a copy: the current setting itself is not ours to change.
        DataSet kept = current == DataSet::NullDataSet ? DataSet() : current.clone();
        DataSet none;
        it->second.field->validate(kept, false, TypeInterface::EH_REPAIR, none, mMessages);
        mNext = nullptr;
        mValue.setAttribute(it->first.c_str(), kept);
        if (mMessages)
            mMessages->push_back("Validation of " + fieldName(it->first) + " failed (" +
                                 e.details() + "). Keeping current setting.");
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// Reports first, then checks the default and stores it. A default that fails too, such as null for
// a mandatory string, throws before the object is altered, and the report stays.
void ObjectWalk::useDefault(SchemaClass::FieldsMap::const_iterator it, const DBException& e) {
    if (mMessages)
        mMessages->push_back("Validation of " + fieldName(it->first) + " failed (" + e.details() +
                             "). Using default setting.");
    else
        DBLogResetField(fieldName(it->first), e.details(), "");
    DataSet value = mClass.generateDefaults(mDefaults, mDefaultsBuilt, it);
    it->second.field->validate(value, false, mMode, mContext, mMessages);
    mNext = nullptr;
    mValue.setAttribute(it->first.c_str(), value);
}

// Puts this field's name before the name in each nested record: count reported under inner becomes
// inner.count.
void ObjectWalk::addNested(const std::string& name, const DBExceptions& nested) {
    DataSet records = nested.toDataSet();
    for (DataSet::Iterator it = records.begin(); it != records.end(); ++it) {
        DataSet record = *it;
        DataSet old = record.isExist("name") ? record.getAttribute("name") : DataSet();
        std::string path = name + "." + old.value("");
        if (old != DataSet::NullDataSet && !old.value().empty())
            old.setValue(path);  // keeps the record's attribute order
        else
            record.setAttribute("name", DataSet(path.c_str()));
        errors().add(record);
    }
}

// Relies on getField() throwing NoSuchElementEx for an undeclared name. The way of reporting
// depends on the mode and on whether messages were passed; the removal itself does not.
void ObjectWalk::dropUndeclared() {
    DataSet::Iterator it = mValue.begin();
    while (it != mValue.end()) {
        std::string name = it.getName() ? it.getName() : "";
        try {
            mClass.getField(name);
            ++it;
            continue;
        } catch (const NoSuchElementEx& e) {
            if (mMode == TypeInterface::EH_STRICT)
                DlogFunc(DLOG_DEBUG, "Ignoring %s.%s element - %s", mClass.getId().c_str(),
                         name.c_str(), e.details().c_str());
            else if (mMessages)
                mMessages->push_back("Remove " + fieldName(name) + " element - " + e.details());
            else
                DBLogRemoveField(fieldName(name), "");
        }
        // removeElem() gives the position to go on from, so the iterator is not advanced again
        // here.
        it = mValue.removeElem(it);
        mChanged = true;
    }
}

}  // namespace

bool SchemaClass::validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                           std::vector<std::string>* messages) {
    if (value == DataSet::NullDataSet) return false;
    const char* classId = value.getClass();
    // An object of another class is handed to that class, so that its own fields are checked and
    // defaulted too: a BigShare in a list of Share keeps its quota. A class that does not extend
    // this one is rejected.
    if (classId && mId != classId) {
        SchemaClass* named = mSchema->getClass(classId);
        if (!named->isExtends(this)) throw TypeMismatchEx(classId, mId);
        return named->validate(value, limits, mode, context, messages);
    }
    if (mAbstract) {
        // An abstract class may name the class its unnamed objects are read
        // as; they stay unnamed, as every object without a class does.
        std::string fallback = getMeta("defaultClass", "");
        if (fallback.empty() || fallback == mId) throw AbstractClassEx(mId);
        SchemaClass* named = mSchema->getClass(fallback);
        if (!named->isExtends(this) || named->isAbstract()) throw AbstractClassEx(mId);
        return ObjectWalk(*named, value, mode, context, messages).run();
    }
    return ObjectWalk(*this, value, mode, context, messages).run();
}
