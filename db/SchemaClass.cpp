/*
 * Builds one schema class from its XML element and answers lookups on it. The constructor first
 * copies the fields and methods of the base class, then parses the element's own children on top
 * of them, so later lookups need not walk up the bases. Maps hold raw pointers for lookup, and the
 * vectors beside them own the objects. Each parse step wraps a DBException in one that names the
 * faulty item, which gives a chain of causes from the class down to the detail.
 */
#include "db/SchemaClass.h"

#include <tinyxml.h>

#include "common/Dlog.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/Schema.h"

SchemaClass::SchemaClass(Schema* schema, const std::string& id, TiXmlElement* element)
    : mId(id), mSchema(schema) {
    try {
        int position = 0;
        if (const char* base = element->Attribute("extends")) {
            // Throws when the base is not registered yet; a class is registered only after it is
            // built, so it can't extend itself and the chain of bases has no cycle.
            mBaseClass = schema->getClass(base);
            // Must run before the children are parsed: parseField and parseMethod recognise a
            // redefinition by finding the inherited entry in the maps.
            copyFields(position);
            copyMethods();
        }
        for (TiXmlElement* child = element->FirstChildElement(); child;
             child = child->NextSiblingElement()) {
            std::string childId = Schema::getAttr(child, "id");
            std::string name = child->Value();
            if (name == "field")
                parseField(child, childId, position++);
            else if (name == "method")
                parseMethod(child, childId);
            else if (name == "meta")
                parseMeta(child, childId);
        }
    } catch (const DBException& e) {
        throw DBException("Invalid schema class " + mId, e);
    }
}

// Defined here because the header only forward-declares Field and Method, and unique_ptr needs the
// complete types to delete them.
SchemaClass::~SchemaClass() = default;

void SchemaClass::insertField(const std::string& id, int position, std::unique_ptr<Field> field) {
    // Takes the raw pointer before the move empties field. An existing entry would be replaced, so
    // callers pass only ids that are not in the map.
    mFields[id] = FieldsMapVal{position, field.get()};
    mOwnedFields.push_back(std::move(field));
}

void SchemaClass::copyFields(int& position) {
    for (const auto& entry : mBaseClass->mFields) {
        std::unique_ptr<Field> copy(new Field(*entry.second.field));
        // The mark lets parseField tell an inherited field, which may be redefined, from one
        // declared twice in this class.
        copy->setFromBaseClass(true);
        insertField(entry.first, position++, std::move(copy));
    }
}

void SchemaClass::copyMethods() {
    for (const auto& entry : mBaseClass->mMethods) {
        std::unique_ptr<Method> copy(new Method(*entry.second));
        mMethods[entry.first] = copy.get();
        mOwnedMethods.push_back(std::move(copy));
    }
}

void SchemaClass::parseField(TiXmlElement* element, const std::string& id, int position) {
    try {
        std::unique_ptr<Field> field(new Field(mSchema, element));
        if (field->getType().hasRefs()) mHasRefs = true;
        // Field ids are case-sensitive, so "name" and "Name" are two fields.
        FieldsMap::iterator existing = mFields.find(id);
        if (existing == mFields.end()) {
            insertField(id, position, std::move(field));
        } else if (existing->second.field->isFromBaseClass()) {
            // A redefinition only changes the inherited field's default.
            existing->second.field->merge(*field);
        } else {
            throw DuplicateSchemaElementEx("field", id);
        }
    } catch (const DBException& e) {
        throw DBException("Invalid field " + id, e);
    }
}

void SchemaClass::parseMethod(TiXmlElement* element, const std::string& id) {
    try {
        std::unique_ptr<Type> paramType;
        if (const char* param = element->Attribute("param"))
            paramType.reset(new Type(mSchema, param, nullptr, nullptr, false, false));
        std::unique_ptr<Method> method(new Method(this, id, std::move(paramType)));
        // Inherited methods count as well, so unlike a field a method can't be redefined; ids that
        // differ only in case also clash.
        if (mMethods.count(id)) throw DuplicateSchemaElementEx("method", id);
        mMethods[id] = method.get();
        mOwnedMethods.push_back(std::move(method));
    } catch (const DBException& e) {
        throw DBException("Invalid method " + id, e);
    }
}

void SchemaClass::parseMeta(TiXmlElement* element, const std::string& id) {
    try {
        // These two ids are flags: their presence alone sets them, whatever the text. They don't
        // enter mMeta, so getMeta won't find them and repeating one is no duplicate.
        if (id == "hasRefs") {
            mHasRefs = true;
        } else if (id == "abstract") {
            mAbstract = true;
        } else {
            if (mMeta.count(id)) throw DuplicateSchemaElementEx("meta", id);
            const char* text = element->GetText();
            // GetText gives null for an element without text; it is stored as an empty text, so
            // the id still counts as present.
            mMeta[id] = text ? text : "";
        }
    } catch (const DBException& e) {
        throw DBException("Invalid meta " + id, e);
    }
}

Field* SchemaClass::getField(const std::string& name) const {
    FieldsMap::const_iterator it = mFields.find(name);
    if (it == mFields.end()) throw NoSuchElementEx("field", name);
    return it->second.field;
}

Method* SchemaClass::getMethod(const std::string& id) const {
    MethodsMap::const_iterator it = mMethods.find(id);
    if (it == mMethods.end()) throw NoSuchElementEx("method", id);
    return it->second;
}

std::string SchemaClass::getMeta(const std::string& id, const char* def) const {
    return Schema::getMeta(mMeta, id, def);
}

bool SchemaClass::isExtends(const SchemaClass* other) const {
    if (!other) return false;
    // Starts at the base, so a class doesn't extend itself.
    for (const SchemaClass* base = mBaseClass; base; base = base->mBaseClass)
        if (base->mId == other->mId) return true;
    return false;
}

SchemaClass* SchemaClass::getRealSchemaClass(const char* classId) {
    if (!classId || !*classId || mId == classId) return this;
    SchemaClass* named = mSchema->getClass(classId);
    // An unrelated class falls back to this one, while an unknown id has already thrown in
    // getClass. With B extending A and C unrelated, A returns B for "B" and A for "C".
    return named->isExtends(this) ? named : this;
}

void SchemaClass::validate(const char* method, DataSet* params) const {
    // A null method name is looked up as an empty id, since std::string can't take null.
    getMethod(method ? method : "")->validate(params);
}
