#pragma once

#include <memory>
#include <string>

#include "db/Type.h"

class DataSet;
class SchemaClass;

// A command that a schema class accepts, with the type of its one optional
// parameter. Read-only after loading.
class Method {
public:
    Method(SchemaClass* owner, const std::string& id, std::unique_ptr<Type> paramType);
    // The copy a derived class inherits: same owner and id.
    Method(const Method& other);
    Method& operator=(const Method&) = delete;
    ~Method();

    const std::string& getId() const { return mId; }
    SchemaClass* getOwner() const { return mOwner; }
    // Null when the command takes no parameter.
    const Type* getParamType() const { return mParamType.get(); }

    // Checks a command's parameter (null: none given).
    void validate(DataSet* params) const;

private:
    SchemaClass* mOwner;  // the declaring class, owned by the schema
    std::unique_ptr<Type> mParamType;
    std::string mId;
};
