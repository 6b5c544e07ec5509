/*
 * Converts between option texts, ids and ordinals by looking the enum up in a Schema and asking
 * the SchemaEnum it finds. The forms without a schema argument work on the current one and end up
 * in the same lookups. A failed lookup surfaces as NoSuchElementEx, which the non-throwing forms
 * turn into -1, null or false.
 */
#include "db/Enums.h"

#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/Schema.h"
#include "db/SchemaEnum.h"

namespace {

const Schema& currentSchema(const std::string& enumName) {
    const Schema* schema = Schema::current();
    // A missing schema is reported with the same exception type as an unknown enum, so the catch
    // in enumOrdinal covers both.
    if (!schema) throw NoSuchElementEx("enum", enumName);
    return *schema;
}

}  // namespace

int enumOrdinalThrows(const Schema& schema, const std::string& enumName, const std::string& text) {
    return schema.getEnum(enumName)->intVal(text);
}

int enumOrdinalThrows(const std::string& enumName, const std::string& text) {
    return enumOrdinalThrows(currentSchema(enumName), enumName, text);
}

int enumOrdinal(const Schema& schema, const std::string& enumName, const std::string& text) {
    // Only the failed lookup is absorbed here; other exceptions pass through to the caller.
    try {
        return enumOrdinalThrows(schema, enumName, text);
    } catch (const NoSuchElementEx&) {
        return -1;
    }
}

int enumOrdinal(const std::string& enumName, const std::string& text) {
    try {
        return enumOrdinalThrows(enumName, text);
    } catch (const NoSuchElementEx&) {
        return -1;
    }
}

const char* enumId(const Schema& schema, const std::string& enumName, const std::string& text) {
    try {
        return schema.getEnum(enumName)->idVal(text);
    } catch (const NoSuchElementEx&) {
        return nullptr;
    }
}

const char* enumId(const std::string& enumName, const std::string& text) {
    const Schema* schema = Schema::current();
    return schema ? enumId(*schema, enumName, text) : nullptr;
}

bool enumString(const Schema& schema, const std::string& enumName, int ordinal,
                std::string& text) {
    try {
        return schema.getEnum(enumName)->stringVal(ordinal, text);
    } catch (const NoSuchElementEx&) {
        return false;
    }
}

bool enumString(const std::string& enumName, int ordinal, std::string& text) {
    const Schema* schema = Schema::current();
    return schema && enumString(*schema, enumName, ordinal, text);
}

namespace {

DBException noOrdinal(const std::string& enumName, int ordinal) {
    // The number and the enum name also go into the exception as separate fields, which a handler
    // can read with getVal and getType.
    std::string number = StringUtils::i2s(ordinal);
    return DBException("BUG - can't find ordinal" + number + " in enum " + enumName,
                       DBEX_TYPE_MISMATCH, "", number, enumName);
}

}  // namespace

std::string enumString(const Schema& schema, const std::string& enumName, int ordinal) {
    std::string text;
    // Passing text selects the overload that returns bool, whose false covers an unknown enum as
    // well as an unknown ordinal.
    if (!enumString(schema, enumName, ordinal, text)) throw noOrdinal(enumName, ordinal);
    return text;
}

std::string enumString(const std::string& enumName, int ordinal) {
    std::string text;
    if (!enumString(enumName, ordinal, text)) throw noOrdinal(enumName, ordinal);
    return text;
}
