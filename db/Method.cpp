/*
 * Builds, copies and checks a command's definition; a copy gets its own Type object and shares
 * only the owner pointer.
 */
#include "db/Method.h"

#include "db/DBException.h"
#include "db/DataSet.h"

Method::Method(SchemaClass* owner, const std::string& id, std::unique_ptr<Type> paramType)
    : mOwner(owner), mParamType(std::move(paramType)), mId(id) {}

Method::Method(const Method& other)
    : mOwner(other.mOwner),
      mParamType(other.mParamType ? new Type(*other.mParamType) : nullptr),
      mId(other.mId) {}

Method::~Method() = default;

void Method::validate(DataSet* params) const {
    // With no parameter type nothing is checked, so a parameter passed anyway is ignored here.
    if (!mParamType) return;
    if (!params || *params == DataSet::NullDataSet)
        throw DBException("Method " + mId + " expects a parameter");
    DataSet none;
    mParamType->validate(*params, false, nullptr, TypeInterface::EH_STRICT, none, nullptr);
}
