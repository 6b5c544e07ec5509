/*
 * Builds database errors as a message plus a kind, name, value and type, and turns them into
 * DataSet records and back. The subclasses add no data of their own: they compose the text, choose
 * the fields and pass both to one base constructor, so copying one into a DBException loses none
 * of it. toDataSet and the record constructor share attribute names that must change together, and
 * a cause survives the trip just as text in desc.
 */
#include "db/DBException.h"

#include <utility>

#include "db/DataSet.h"

DBException::DBException(const char* msg) : Exception(msg ? msg : "") {}

DBException::DBException(const std::string& msg) : Exception(msg) {}

DBException::DBException(const std::string& msg, DBExTypes t, const std::string& name,
                         const std::string& val, const std::string& type)
    : Exception(msg), mName(name), mVal(val), mType(type), mExType(t) {}

DBException::DBException(const std::string& msg, const DBException& cause)
    : Exception(msg, cause),
      mName(cause.mName),
      mVal(cause.mVal),
      mType(cause.mType),
      mExType(cause.mExType) {}

// The cause's static type picks the overload: a DBException passed as const Exception& lands here,
// and the result is DBEX_GENERIC with empty fields.
DBException::DBException(const std::string& msg, const Exception& cause) : Exception(msg, cause) {}

DBException::DBException(const DBException& other)
    : Exception(other.what()),
      mName(other.mName),
      mVal(other.mVal),
      mType(other.mType),
      mExType(other.mExType) {}

DBException& DBException::operator=(const DBException& other) {
    // Leaving early keeps the cause on self-assignment, which the next step would clear.
    if (this == &other) return *this;
    // A fresh Exception replaces the old message and also drops a cause held from before.
    Exception::operator=(Exception(other.what()));
    mName = other.mName;
    mVal = other.mVal;
    mType = other.mType;
    mExType = other.mExType;
    return *this;
}

DBException::~DBException() = default;

void DBException::setAtt(std::string name) { mName = std::move(name); }

NoSuchAttributeEx::NoSuchAttributeEx(const std::string& a)
    : DBException("No such attribute " + a, DBEX_NO_SUCH_ATTRIBUTE, a, "", "") {}

InvalidAttributeEx::InvalidAttributeEx(const std::string& a)
    : DBException("Invalid attribute " + a, DBEX_INVALID_ATTRIBUTE, a, "", "") {}

TypeMismatchEx::TypeMismatchEx(const std::string& t)
    : DBException("Invalid input - a " + t + " was expected", DBEX_TYPE_MISMATCH, "", "", t) {}

TypeMismatchEx::TypeMismatchEx(const std::string& actual, const std::string& expected)
    : DBException("Type mismatch - actual [" + actual + "] expected [" + expected + "]",
                  DBEX_TYPE_MISMATCH, "", "", expected) {}

TypeMismatchEx::TypeMismatchEx(const std::string& where, const std::string& actual,
                               const std::string& expected)
    : DBException(
          "Type mismatch in " + where + " - actual [" + actual + "] expected [" + expected + "]",
          DBEX_TYPE_MISMATCH, where, "", expected) {}

NullValueAccessEx::NullValueAccessEx()
    : DBException("Null value access", DBEX_NULL_VALUE_ACCESS, "", "", "") {}

// The index is stored as text in the name field, so (7, 3) gives name 7; bound is found in the
// message alone.
IndexOutOfBoundEx::IndexOutOfBoundEx(int index, int bound)
    : DBException("Index out of bound - index [" + std::to_string(index) + "] bound [" +
                      std::to_string(bound) + "]",
                  DBEX_INDEX_OUT_OF_BOUND, std::to_string(index), "", "") {}

DuplicateElementEx::DuplicateElementEx(const std::string& key, const std::string& v)
    : DBException("An object already exists with the same " + key + " (" + v + ")",
                  DBEX_DUPLICATE_ELEMENT, key, v, "") {}

MandatoryElementMissingEx::MandatoryElementMissingEx(const std::string& e,
                                                     const std::string& parent)
    : DBException("Manadatory element " + e + " is missing in " + parent,
                  DBEX_MANDATORY_ELEMENT_MISSING, e, "", "") {}

MandatoryAttributeMissingEx::MandatoryAttributeMissingEx(const std::string& a,
                                                         const std::string& element)
    : DBException("Manadatory attribute " + a + " is missing in " + element,
                  DBEX_MANDATORY_ATTRIBUTE_MISSING, a, "", "") {}

NoSuchElementEx::NoSuchElementEx(const std::string& kind, const std::string& id)
    : DBException("No " + kind + " with id " + id, DBEX_NO_SUCH_ELEMENT, kind, id, "") {}

DuplicateSchemaElementEx::DuplicateSchemaElementEx(const std::string& kind, const std::string& id)
    : DBException("Duplicate " + kind + " elements with the same id: " + id,
                  DBEX_DUPLICATE_SCHEMA_ELEMENT, kind, id, "") {}

AbstractClassEx::AbstractClassEx(const std::string& cls)
    : DBException("Missing object of type " + cls, DBEX_ABSTRACT_CLASS, "", "", cls) {}

NoSuchKeyEx::NoSuchKeyEx(const std::string& key, const std::string& v)
    : DBException("No object exists with the " + key + " " + v, DBEX_NO_SUCH_KEY, key, v, "") {}

namespace {
// The record's "desc" text; a missing or NULL one throws the lookup's error.
std::string descOf(const DataSet& record) { return record.getAttribute("desc").value(); }

std::string textOf(const DataSet& record, const char* name) {
    // getAttribute throws for a missing attribute, so absence is tested first; missing and NULL
    // both read as empty.
    if (!record.isExist(name)) return "";
    return record.getAttribute(name).value("");
}
}  // namespace

// desc is read while the base is built, so a record without usable text throws before any field is
// filled.
DBException::DBException(const DataSet& record) : Exception(descOf(record)) {
    if (record.isExist("exType")) {
        // Text that is no number gives 0, DBEX_GENERIC, and 12abc gives 12. The enum's fixed
        // int32_t base lets a code it doesn't list pass through unchanged.
        mExType = static_cast<DBExTypes>(record.getAttribute("exType").intValue(0));
    }
    mName = textOf(record, "name");
    mVal = textOf(record, "val");
    mType = textOf(record, "type");
}

DataSet DBException::toDataSet() const {
    DataSet record(DataSet::OBJECT, nullptr, nullptr, false);
    // details() is used and not what(), so the text of the whole cause chain goes along.
    record.setAttribute("desc", DataSet(details().c_str()));
    record.setAttribute("exType", DataSet(static_cast<int>(mExType)));
    // An empty field is left out, and textOf reads the gap as empty again, so nothing is lost.
    if (!mName.empty()) record.setAttribute("name", DataSet(mName.c_str()));
    if (!mVal.empty()) record.setAttribute("val", DataSet(mVal.c_str()));
    if (!mType.empty()) record.setAttribute("type", DataSet(mType.c_str()));
    return record;
}
