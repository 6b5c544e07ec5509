/*
 * Supplies the schema text that SessionFixture hands to its SchemaDir, which is constructed before
 * the DB. Config and Status each hold a list named shares, keyed by name but with different
 * element classes, so the same key can stand in both trees with different fields.
 */
#pragma once

// The schema of the session and command tests.

#include <string>

#include "testsupport/SchemaFixture.h"

namespace sessiontest {

// Session sources, the query parameter class and classes that declare
// methods.
inline std::string sessionSchema() {
    // An option's id and its value differ in case: the id local has the value Local, and
    // adminSession passes the value as its source. Of the methods, only resize declares a
    // parameter.
    return schemaWith(R"(
  <enum id="SessionSource" type="str">
    <option id="local">Local</option>
    <option id="hTTP">HTTP</option>
    <option id="hTTPS">HTTPS</option>
    <option id="portal">Portal</option>
    <option id="telnet">Telnet</option>
  </enum>
  <class id="DBQueryParam">
    <field id="key" type="str"/>
    <field id="value" type="str"/>
  </class>
  <class id="Share">
    <field id="name" type="str"/>
    <field id="path" type="str" mandatory="false"/>
  </class>
  <class id="ShareUse">
    <field id="name" type="str"/>
    <field id="size" type="int" mandatory="false"/>
  </class>
  <class id="Task">
    <field id="name" type="str"/>
    <method id="start"/>
    <method id="resize" param="int"/>
  </class>
  <class id="NightlyTask" extends="Task">
    <field id="hour" type="int" mandatory="false"/>
  </class>
  <class id="Services">
    <field id="serverName" type="str" mandatory="false"/>
    <field id="user" type="str" mandatory="false"/>
    <method id="reconnect"/>
    <method id="status"/>
  </class>
  <class id="Config">
    <field id="services" type="Services"/>
    <field id="shares" type="Share[]" primaryKey="name"/>
    <field id="tasks" type="Task[]" primaryKey="name"/>
    <field id="note" type="str" mandatory="false"/>
  </class>
  <class id="Status">
    <field id="shares" type="ShareUse[]" primaryKey="name"/>
  </class>)");
}

}  // namespace sessiontest
