#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/case_insensitive_less.h"
#include "db/Schema.h"
#include "db/Type.h"
#include "db/TypeInterface.h"

class TiXmlElement;

// An enum of the object schema: option value texts with their ordinals
// (file order) and ids. Read-only after loading, so any thread may read it.
class SchemaEnum : public TypeInterface {
public:
    struct optionsMapVal {
        int ordinal;
        std::string optionId;
    };
    typedef std::map<std::string, optionsMapVal, case_insensitive_less> OptionsMap;

    // Parses an "enum" element; throws the first fault.
    SchemaEnum(Schema* schema, const std::string& id, TiXmlElement* element);
    SchemaEnum(const SchemaEnum&) = delete;
    SchemaEnum& operator=(const SchemaEnum&) = delete;
    ~SchemaEnum() override;

    const std::string& getId() const { return mId; }
    const Type& getType() const { return mType; }
    bool isStrict() const { return mStrict; }
    bool isInt() const { return mIsInt; }
    const OptionsMap& getOptions() const { return mOptions; }

    // -1 for a text that is no option; the number itself for an "int" enum;
    // the ordinal otherwise.
    int intVal(const std::string& text) const;
    // The option's id, or null.
    const char* idVal(const std::string& text) const;
    // The value text of the option at ordinal; false (text untouched) if none.
    bool stringVal(int ordinal, std::string& text) const;
    // def when absent and not null; else NoSuchElementEx ("meta").
    std::string getMeta(const std::string& id, const char* def) const;

    // Never changes the value (always false).
    bool validate(DataSet& value, void* limits, ErrorHandling mode, DataSet& context,
                  std::vector<std::string>* messages) override;

private:
    void parseOption(TiXmlElement* element, int ordinal);
    void parseMeta(TiXmlElement* element);

    std::string mId;
    Type mType;
    bool mStrict = true;
    bool mIsInt = false;
    OptionsMap mOptions;
    Schema::MetaMap mMeta;
};
