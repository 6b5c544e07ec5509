/*
 * Turns one enum element of the schema into a map from option text to ordinal and id, then answers
 * lookups and checks values against that map. The constructor resolves the value type first, then
 * reads the options and the metas. The later calls only read what it stored. The map compares
 * without regard to case, so the duplicate check, the lookups and the validation do too.
 */
#include "db/SchemaEnum.h"

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/Schema.h"

// The type is resolved outside the try block, so a missing or unknown type is reported without the
// "Invalid schema enum" line that wraps later faults.
SchemaEnum::SchemaEnum(Schema* schema, const std::string& id, TiXmlElement* element)
    : mId(id),
      mType(schema, Schema::getAttr(element, "type").c_str(), nullptr, nullptr, false, false) {
    if (mType.isArray()) throw TypeMismatchEx("list", "val");
    mIsInt = mType.getTypeID() == "int";
    try {
        mStrict = Schema::getBoolAttr(element, "strict", true);
        // Ordinals count option elements only: option, meta, option gives 0 and 1.
        int ordinal = 0;
        for (TiXmlElement* child = element->FirstChildElement("option"); child;
             child = child->NextSiblingElement("option"))
            parseOption(child, ordinal++);
        for (TiXmlElement* child = element->FirstChildElement("meta"); child;
             child = child->NextSiblingElement("meta"))
            parseMeta(child);
    } catch (const DBException& e) {
        throw DBException("Invalid schema enum " + mId, e);
    }
}

SchemaEnum::~SchemaEnum() = default;

void SchemaEnum::parseOption(TiXmlElement* element, int ordinal) {
    try {
        const TiXmlNode* first = element->FirstChild();
        // The text must be the first child node. An option that begins with a comment is refused
        // even when text follows.
        if (!first || !first->ToText() || first->ValueStr().empty())
            throw MandatoryElementMissingEx("Value", "option");
        std::string text = first->ValueStr();
        DataSet value(text.c_str());
        DataSet none;
        mType.validate(value, false, nullptr, TypeInterface::EH_STRICT, none, nullptr);
        std::string optionId = Schema::getAttr(element, "id");
        // Assigning over an equal key would replace the first ordinal and leave a gap, which
        // stringVal's size check relies on not existing.
        if (mOptions.count(text)) throw DuplicateSchemaElementEx("option", text);
        mOptions[text] = optionsMapVal{ordinal, optionId};
    } catch (const DBException& e) {
        throw DBException("Invalid option in Enum: " + mId, e);
    }
}

void SchemaEnum::parseMeta(TiXmlElement* element) {
    // Declared outside the try block so that the handler can name the meta; it stays empty if
    // reading the id itself failed.
    std::string id;
    try {
        id = Schema::getAttr(element, "id");
        if (mMeta.count(id)) throw DuplicateSchemaElementEx("meta", id);
        const char* text = element->GetText();
        mMeta[id] = text ? text : "";
    } catch (const DBException& e) {
        throw DBException("Invalid meta " + id, e);
    }
}

int SchemaEnum::intVal(const std::string& text) const {
    OptionsMap::const_iterator it = mOptions.find(text);
    if (it == mOptions.end()) return -1;
    if (!mIsInt) return it->second.ordinal;
    int number = -1;
    StringUtils::s2i(text, number);  // checked as an int when loaded
    return number;
}

const char* SchemaEnum::idVal(const std::string& text) const {
    OptionsMap::const_iterator it = mOptions.find(text);
    // The pointer refers to the string inside the map and lives only as long as this enum.
    return it == mOptions.end() ? nullptr : it->second.optionId.c_str();
}

bool SchemaEnum::stringVal(int ordinal, std::string& text) const {
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= mOptions.size()) return false;
    // The map is sorted by text, not by ordinal, so the option has to be searched for.
    for (const auto& option : mOptions) {
        if (option.second.ordinal == ordinal) {
            text = option.first;
            return true;
        }
    }
    return false;
}

std::string SchemaEnum::getMeta(const std::string& id, const char* def) const {
    return Schema::getMeta(mMeta, id, def);
}

bool SchemaEnum::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                          std::vector<std::string>*) {
    // Null passes even a strict enum.
    if (value == DataSet::NullDataSet) return false;
    // The value type is checked strictly whatever the walk's mode.
    DataSet none;
    mType.validate(value, false, nullptr, EH_STRICT, none, nullptr);
    // A non-strict enum accepts a text outside its options as long as the value type does.
    if (mStrict) {
        std::string text = value.value();
        if (!mOptions.count(text))
            throw DBException("Value " + text + " is not a valid option for Enum: " + mId);
    }
    return false;
}
