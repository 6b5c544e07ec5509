#pragma once

#include <functional>
#include <string>

#include "db/DBException.h"
#include "db/DataSet.h"

// The message of the DBException that f throws, or "no exception".
inline std::string dbFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const DBException& e) {
        return e.what();
    }
    return "no exception";
}

// An object of class cls whose attributes come from name/value pairs.
inline DataSet makeObject(const char* cls, std::initializer_list<std::pair<const char*, const char*>> atts) {
    DataSet o(DataSet::OBJECT, cls, nullptr, false);
    for (const auto& a : atts) o.setAttribute(a.first, DataSet(a.second));
    return o;
}

// A list keyed by keyName holding users named by names.
inline DataSet makeUsers(std::initializer_list<const char*> names, bool caseSensitive = false) {
    DataSet list(DataSet::LIST, "name", nullptr, caseSensitive);
    for (const char* n : names) list.add(makeObject("User", {{"name", n}}), -1, false);
    return list;
}
