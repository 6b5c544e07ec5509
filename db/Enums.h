#pragma once

#include <string>

class Schema;

// Conversions between the value texts of a schema enum and the ordinals
// that modules keep in their own enum constants. The forms without a schema
// read Schema::current(); while none is set every enum counts as missing.
// The schema is read-only, so any thread may call these.

// The option's ordinal (its number, for an enum of type "int"); -1 for a
// text that is no option. NoSuchElementEx ("enum") for an unknown enum.
int enumOrdinalThrows(const Schema& schema, const std::string& enumName, const std::string& text);
int enumOrdinalThrows(const std::string& enumName, const std::string& text);

// As enumOrdinalThrows, but -1 for an unknown enum.
int enumOrdinal(const Schema& schema, const std::string& enumName, const std::string& text);
int enumOrdinal(const std::string& enumName, const std::string& text);

// The option's id; null for an unknown text or enum.
const char* enumId(const Schema& schema, const std::string& enumName, const std::string& text);
const char* enumId(const std::string& enumName, const std::string& text);

// The value text of the ordinal; false (text untouched) when the enum or
// the ordinal is unknown.
bool enumString(const Schema& schema, const std::string& enumName, int ordinal,
                std::string& text);
bool enumString(const std::string& enumName, int ordinal, std::string& text);

// The value text of the ordinal; a DBException of kind 3 when there is none.
std::string enumString(const Schema& schema, const std::string& enumName, int ordinal);
std::string enumString(const std::string& enumName, int ordinal);
