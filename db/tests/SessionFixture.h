#pragma once

// A database for the session and command tests: a schema with session
// sources, the query parameter class and classes that declare methods, and
// an in-memory "config" engine.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"

namespace sessiontest {

inline const char* sessionSchema() {
    return R"(<?xml version="1.0"?>
<schema>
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
  </class>
  <class id="Defaults"/>
  <class id="Proc"/>
  <class id="Logs"/>
  <class id="Device">
    <field id="config" type="Config"/>
    <field id="status" type="Status"/>
    <field id="defaults" type="Defaults"/>
    <field id="proc" type="Proc"/>
    <field id="logs" type="Logs"/>
  </class>
</schema>
)";
}

// The message of the Exception that f throws, or "no exception".
inline std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() : schemaDir(sessionSchema()), db(new DB()) {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    // A session of the daemon's own kind: read and write, source "Local".
    std::unique_ptr<NASSession> adminSession(const std::string& user = "admin") {
        return session(0, "Local", user);
    }
    std::unique_ptr<NASSession> session(tUserPermission permission, const std::string& source,
                                        const std::string& user = "admin") {
        return std::unique_ptr<NASSession>(
            NASSession::generateSession(db.get(), user, permission, source, ""));
    }

    dbtest::SchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

}  // namespace sessiontest
