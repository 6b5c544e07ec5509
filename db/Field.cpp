/*
 * Builds one schema field from its XML element and checks values against it. The constructor reads
 * the type, flags and limits first and the default last, because it passes the default through the
 * same validate() that callers use, which relies on those members. Copying clones the limits and
 * the default, while merge() replaces nothing but the default and the inherited mark.
 */
#include "db/Field.h"

#include <limits>

#include <tinyxml.h>

#include "db/DBException.h"
#include "db/Schema.h"

namespace {

Type parseType(Schema* schema, TiXmlElement* element) {
    std::string typeText = Schema::getAttr(element, "type");
    const char* primaryKey = element->Attribute("primaryKey");
    const char* unique = element->Attribute("unique");
    bool caseSensitive = Schema::getBoolAttr(element, "caseSensitive", false);
    bool noUUID = Schema::getBoolAttr(element, "nouuid", false);
    return Type(schema, typeText.c_str(), primaryKey, unique, caseSensitive, noUUID);
}

// A value equal to NullDataSet is copied as a newly constructed DataSet, without calling clone()
// on it.
DataSet copyOf(const DataSet& value) {
    return value == DataSet::NullDataSet ? DataSet() : value.clone();
}

}  // namespace

Field::Field(Schema* schema, TiXmlElement* element) : mType(parseType(schema, element)) {
    mMandatory = Schema::getBoolAttr(element, "mandatory", true);
    // Without a cascade attribute the field follows mMandatory, so this must come after the line
    // that reads it: mandatory="false" alone gives no cascade.
    mCascade = Schema::getBoolAttr(element, "cascade", mMandatory);

    const long long lowest = std::numeric_limits<long long>::min();
    const long long highest = std::numeric_limits<long long>::max();
    long long min = Schema::getInt64Attr(element, "min", lowest);
    long long max = Schema::getInt64Attr(element, "max", highest);
    // One given bound is enough: min="0" alone gives 0 up to the highest 64-bit value. With
    // neither bound, mLimits stays null.
    if (min != lowest || max != highest) mLimits.reset(new intLimits(min, max));

    TiXmlElement* def = element->FirstChildElement("default");
    if (!def) return;
    TiXmlElement* first = def->FirstChildElement();
    // A default must be written as a value element; a bare text is refused
    // rather than guessed at.
    if (!first) throw MandatoryElementMissingEx("value", "default");
    // An "att" stands for its value; DataSet designates that for us.
    mDefault.reset(new DataSet(static_cast<TiXmlElement*>(first->Clone())));
    DataSet none;
    validate(*mDefault, false, TypeInterface::EH_STRICT, none, nullptr);
}

Field::Field(const Field& other)
    : mType(other.mType),
      mMandatory(other.mMandatory),
      mCascade(other.mCascade),
      mLimits(other.mLimits ? new intLimits(*other.mLimits) : nullptr),
      mFromBaseClass(other.mFromBaseClass),
      mDefault(other.mDefault ? new DataSet(copyOf(*other.mDefault)) : nullptr) {}

Field::~Field() = default;

void Field::merge(const Field& redefined) {
    mFromBaseClass = false;
    if (redefined.mDefault) mDefault.reset(new DataSet(copyOf(*redefined.mDefault)));
}

bool Field::validate(DataSet& value, bool isElement, TypeInterface::ErrorHandling mode,
                     DataSet& context, std::vector<std::string>* messages) const {
    // A null value never reaches the type: an optional field returns false, a mandatory one throws
    // unless the mode is EH_LOAD_CHECK.
    if (value == DataSet::NullDataSet) {
        if (mMandatory && mode != TypeInterface::EH_LOAD_CHECK)
            throw DBException("Required field is missing");
        return false;
    }
    return mType.validate(value, isElement, mLimits.get(), mode, context, messages);
}
