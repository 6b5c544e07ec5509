#pragma once

// Schema files for the tests of the database and the daemon.

#include <string>

#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

// A schema file holding classes (which define "Config" and "Status") and the
// root classes that every database needs; classes may define "Proc".
std::string schemaWith(const std::string& classes);

// A temporary directory holding schemaText as schema.xml, named by
// ZYLOR_ETCDIR while it lives. Main thread only (it sets the environment).
class TempSchemaDir {
public:
    explicit TempSchemaDir(const std::string& schemaText);
    TempSchemaDir(const TempSchemaDir&) = delete;
    TempSchemaDir& operator=(const TempSchemaDir&) = delete;

    const std::string& path() const { return mDir.path(); }

private:
    TempDir mDir;
    ScopedEnv mEtcDir;
};
