#pragma once

#include <cstdint>
#include <string>

#include "common/Exception.h"

class DataSet;

// The error kind of a DBException; the codes travel in error replies.
enum DBExTypes : int32_t {
    DBEX_GENERIC = 0,
    DBEX_NO_SUCH_ATTRIBUTE = 1,
    DBEX_INVALID_ATTRIBUTE = 2,
    DBEX_TYPE_MISMATCH = 3,
    DBEX_NULL_VALUE_ACCESS = 4,
    DBEX_INDEX_OUT_OF_BOUND = 5,
    DBEX_DUPLICATE_ELEMENT = 6,
    DBEX_MANDATORY_ELEMENT_MISSING = 7,
    DBEX_MANDATORY_ATTRIBUTE_MISSING = 8,
    DBEX_NO_SUCH_ELEMENT = 9,
    DBEX_INVALID_VALUE = 10,
    DBEX_DUPLICATE_SCHEMA_ELEMENT = 11,
    DBEX_ABSTRACT_CLASS = 12,
    DBEX_NO_SUCH_KEY = 13,
};

// The error of the data model and the database: a message plus a kind and
// the name, value and type it concerns, so that a program can read an
// error reply. Values: any thread may use its own copies.
class DBException : public Exception {
public:
    explicit DBException(const char* msg);
    explicit DBException(const std::string& msg);
    DBException(const std::string& msg, DBExTypes t, const std::string& name,
                const std::string& val, const std::string& type);
    // Adds context to a lower error and keeps its kind and fields.
    DBException(const std::string& msg, const DBException& cause);
    DBException(const std::string& msg, const Exception& cause);
    // A copy keeps the message and the fields, not the cause.
    DBException(const DBException& other);
    DBException& operator=(const DBException& other);
    // Rebuilds an exception from its record form (see toDataSet).
    explicit DBException(const DataSet& record);
    ~DBException() override;

    const std::string& getName() const { return mName; }
    const std::string& getVal() const { return mVal; }
    const std::string& getType() const { return mType; }
    DBExTypes getExType() const { return mExType; }

    void setAtt(std::string name);

    // An object holding "desc", "exType" and the non-empty of "name",
    // "val" and "type".
    DataSet toDataSet() const;

private:
    std::string mName;
    std::string mVal;
    std::string mType;
    DBExTypes mExType = DBEX_GENERIC;
};

class NoSuchAttributeEx : public DBException {
public:
    explicit NoSuchAttributeEx(const std::string& a);
};

class InvalidAttributeEx : public DBException {
public:
    explicit InvalidAttributeEx(const std::string& a);
};

class TypeMismatchEx : public DBException {
public:
    explicit TypeMismatchEx(const std::string& t);
    TypeMismatchEx(const std::string& actual, const std::string& expected);
    TypeMismatchEx(const std::string& where, const std::string& actual,
                   const std::string& expected);
};

class NullValueAccessEx : public DBException {
public:
    NullValueAccessEx();
};

class IndexOutOfBoundEx : public DBException {
public:
    IndexOutOfBoundEx(int index, int bound);
};

class DuplicateElementEx : public DBException {
public:
    DuplicateElementEx(const std::string& key, const std::string& v);
};

class MandatoryElementMissingEx : public DBException {
public:
    MandatoryElementMissingEx(const std::string& e, const std::string& parent);
};

class MandatoryAttributeMissingEx : public DBException {
public:
    MandatoryAttributeMissingEx(const std::string& a, const std::string& element);
};

class NoSuchElementEx : public DBException {
public:
    NoSuchElementEx(const std::string& kind, const std::string& id);
};

class DuplicateSchemaElementEx : public DBException {
public:
    DuplicateSchemaElementEx(const std::string& kind, const std::string& id);
};

class AbstractClassEx : public DBException {
public:
    explicit AbstractClassEx(const std::string& cls);
};

class NoSuchKeyEx : public DBException {
public:
    NoSuchKeyEx(const std::string& key, const std::string& v);
};
