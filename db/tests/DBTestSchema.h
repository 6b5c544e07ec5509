#pragma once

// A test schema in a temporary ZYLOR_ETCDIR.

#include <functional>
#include <string>

#include "common/Exception.h"
#include "testsupport/SchemaFixture.h"

namespace dbtest {

// The message of the Exception that f throws, or "no exception".
inline std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

// Classes for every engine; "backup" and "backupSets" sit side by side so
// that element-boundary rules show.
inline std::string testSchema() {
    return schemaWith(R"(
  <class id="BackupSet">
    <field id="name" type="str"/>
    <field id="path" type="str" mandatory="false"/>
  </class>
  <class id="Item">
    <field id="label" type="str" mandatory="false"/>
  </class>
  <class id="BackupSettings">
    <field id="schedule" type="str" mandatory="false"><default><val>daily</val></default></field>
    <field id="limit" type="int" mandatory="false" min="0" max="100"/>
    <field id="sets" type="BackupSet[]" primaryKey="name"/>
    <field id="items" type="Item[]"/>
    <field id="tags" type="str[]" mandatory="false"/>
  </class>
  <class id="BackupSetsConf">
    <field id="x" type="str" mandatory="false"/>
  </class>
  <class id="Services">
    <field id="host" type="str" mandatory="false"/>
    <field id="user" type="str" mandatory="false"/>
  </class>
  <class id="Config">
    <field id="backup" type="BackupSettings"/>
    <field id="backupSets" type="BackupSetsConf"/>
    <field id="services" type="Services"/>
  </class>
  <class id="DeviceStatus">
    <field id="state" type="str" mandatory="false"/>
    <field id="uptime" type="int" mandatory="false"/>
  </class>
  <class id="Status">
    <field id="device" type="DeviceStatus"/>
  </class>
  <class id="BackupProc">
    <field id="progress" type="int" mandatory="false"/>
    <field id="state" type="str" mandatory="false"/>
  </class>
  <class id="Job">
    <field id="id" type="str"/>
  </class>
  <class id="Proc">
    <field id="backup" type="BackupProc"/>
    <field id="backupSets" type="BackupProc"/>
    <field id="time" type="str" mandatory="false"><default><val>none</val></default></field>
    <field id="jobs" type="Job[]"/>
  </class>)");
}

// The test schema (or another) in a temporary ZYLOR_ETCDIR.
class SchemaDir : public TempSchemaDir {
public:
    explicit SchemaDir(const std::string& schemaText = testSchema()) : TempSchemaDir(schemaText) {}
};

}  // namespace dbtest
