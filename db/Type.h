#pragma once

#include <string>
#include <vector>

#include "db/TypeInterface.h"

class DataSet;
class Schema;
class SchemaClass;

// The type of a schema field, enum or method parameter: a base type, class
// or enum, optionally a list of them, with the list's key constraints. A
// value record, copied freely; it owns nothing. Read-only after loading.
class Type {
public:
    // primaryKey and unique may be null (not given). Throws when the type
    // text names nothing or the constraints do not fit the type.
    Type(Schema* schema, const char* typeText, const char* primaryKey, const char* unique,
         bool caseSensitive, bool noUUID);

    bool isArray() const { return mIsArray; }
    bool isClass() const { return mIsClass; }
    // Null when not given.
    const char* getPrimaryKey() const { return mHasPrimaryKey ? mPrimaryKey.c_str() : nullptr; }
    const char* getUniqueField() const { return mHasUnique ? mUniqueField.c_str() : nullptr; }
    // The type text as written, "[]" included.
    const std::string& getTypeID() const { return mTypeID; }
    bool hasRefs() const { return mHasRefs; }
    bool isCaseSensitive() const { return mCaseSensitive; }
    bool isNoUUID() const { return mNoUUID; }
    TypeInterface* getImpl() const { return mImpl; }

    // The class of a class type, or the derived class that classId names.
    SchemaClass* getClass(const char* classId) const;

    // What a mandatory field of this type holds when it has no default.
    DataSet getDefault() const;

    // isElement: value is one element of a list of this type.
    bool validate(DataSet& value, bool isElement, void* limits,
                  TypeInterface::ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) const;

private:
    bool validateList(DataSet& list, void* limits, TypeInterface::ErrorHandling mode,
                      DataSet& context, std::vector<std::string>* messages) const;
    void checkConstraints() const;

    bool mIsArray = false;
    bool mHasPrimaryKey = false;
    bool mHasUnique = false;
    std::string mPrimaryKey;
    std::string mUniqueField;
    std::string mTypeID;
    bool mCaseSensitive = false;
    bool mNoUUID = false;
    TypeInterface* mImpl = nullptr;  // owned by TypesMap or the schema
    bool mIsClass = false;
    bool mHasRefs = false;
};
