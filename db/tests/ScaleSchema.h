#pragma once

// The keyed list of objects of five attributes that the scale benchmarks
// fill with thousands of entries.

#include <string>

#include "db/DataSet.h"

namespace dbtest {

// Classes for schemaWith: "Config" holds the list "entries".
inline std::string scaleClasses() {
    return R"(
  <class id="Entry">
    <field id="name" type="str"/>
    <field id="path" type="str" mandatory="false"/>
    <field id="owner" type="str" mandatory="false"/>
    <field id="size" type="int" mandatory="false"/>
    <field id="enabled" type="bool" mandatory="false"/>
  </class>
  <class id="Config">
    <field id="entries" type="Entry[]" primaryKey="name"/>
  </class>
  <class id="Status"/>)";
}

inline DataSet scaleEntry(const std::string& name) {
    DataSet e(DataSet::OBJECT, "Entry", nullptr, false);
    e.setAttribute("enabled", DataSet(true));
    e.setAttribute("name", DataSet(name.c_str()));
    e.setAttribute("owner", DataSet("admin"));
    e.setAttribute("path", DataSet("/vol1/share"));
    e.setAttribute("size", DataSet(1024));
    return e;
}

}  // namespace dbtest
