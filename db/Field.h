#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/DataSet.h"
#include "db/Type.h"

class Schema;

// One field of a schema class: its type, flags, limits and default.
// Read-only after loading; main thread only while loading.
class Field {
public:
    // Parses a "field" element; throws the first fault.
    Field(Schema* schema, TiXmlElement* element);
    // The copy a derived class inherits: it gets its own copy of the
    // default, so the two fields never share (or free) one value.
    Field(const Field& other);
    Field& operator=(const Field&) = delete;
    ~Field();

    // Takes over the default of a redefinition in a derived class; the
    // rest of this (inherited) field stays.
    void merge(const Field& redefined);

    const Type& getType() const { return mType; }
    // Null when the field has no default.
    DataSet* getDefault() const { return mDefault.get(); }
    intLimits* getLimits() const { return mLimits.get(); }
    bool isMandatory() const { return mMandatory; }
    bool isCascade() const { return mCascade; }
    bool isFromBaseClass() const { return mFromBaseClass; }
    void setFromBaseClass(bool from) { mFromBaseClass = from; }

    bool validate(DataSet& value, bool isElement, TypeInterface::ErrorHandling mode,
                  DataSet& context, std::vector<std::string>* messages) const;

private:
    Type mType;
    bool mMandatory = true;
    bool mCascade = true;
    std::unique_ptr<intLimits> mLimits;
    bool mFromBaseClass = false;
    std::unique_ptr<DataSet> mDefault;
};
