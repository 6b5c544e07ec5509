#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/case_insensitive_less.h"
#include "db/DataSet.h"
#include "db/Schema.h"
#include "db/TypeInterface.h"

class Field;
class Method;

// A class of the object schema: its fields (inherited ones included), its
// methods and meta texts; as a TypeInterface it validates objects of the
// class. Read-only after loading, so reading needs no lock; loading and
// validation are main thread only (validation changes only the value).
class SchemaClass : public TypeInterface {
public:
    struct FieldsMapVal {
        int position;  // declaration order, inherited fields first
        Field* field;  // owned by the class
    };
    typedef std::map<std::string, FieldsMapVal> FieldsMap;
    typedef std::map<std::string, Method*, case_insensitive_less> MethodsMap;

    // Parses a "class" element; throws the first fault.
    SchemaClass(Schema* schema, const std::string& id, TiXmlElement* element);
    SchemaClass(const SchemaClass&) = delete;
    SchemaClass& operator=(const SchemaClass&) = delete;
    ~SchemaClass() override;

    const std::string& getId() const { return mId; }
    bool hasRefs() const { return mHasRefs; }
    bool isAbstract() const { return mAbstract; }
    SchemaClass* getBaseClass() const { return mBaseClass; }

    // Fields in name order (case-sensitive).
    FieldsMap::const_iterator begin() const { return mFields.begin(); }
    FieldsMap::const_iterator end() const { return mFields.end(); }
    size_t size() const { return mFields.size(); }
    const MethodsMap& getMethods() const { return mMethods; }

    // Case-sensitive; NoSuchElementEx ("field") when absent.
    Field* getField(const std::string& name) const;
    // Case-insensitive; NoSuchElementEx ("method") when absent.
    Method* getMethod(const std::string& id) const;
    // def when absent and not null; else NoSuchElementEx ("meta").
    std::string getMeta(const std::string& id, const char* def) const;

    // other is a (direct or indirect) base of this class.
    bool isExtends(const SchemaClass* other) const;
    // The class an object of this field's class is, given its class attribute.
    SchemaClass* getRealSchemaClass(const char* classId);

    // A new object of the class with every field set to its default.
    DataSet construct() const;
    // The default of one field, from defaults (built on first need).
    DataSet generateDefaults(DataSet& defaults, bool& built, FieldsMap::const_iterator field) const;

    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;
    // Checks a command's parameter against the method.
    void validate(const char* method, DataSet* params) const;

private:
    void copyFields(int& position);
    void copyMethods();
    void parseField(TiXmlElement* element, const std::string& id, int position);
    void parseMethod(TiXmlElement* element, const std::string& id);
    void parseMeta(TiXmlElement* element, const std::string& id);
    // Owns field and files it under id.
    void insertField(const std::string& id, int position, std::unique_ptr<Field> field);

    std::string mId;
    bool mHasRefs = false;
    bool mAbstract = false;
    SchemaClass* mBaseClass = nullptr;  // owned by the schema
    FieldsMap mFields;
    MethodsMap mMethods;
    Schema::MetaMap mMeta;
    Schema* mSchema;  // the owner
    std::vector<std::unique_ptr<Field>> mOwnedFields;
    std::vector<std::unique_ptr<Method>> mOwnedMethods;
};
