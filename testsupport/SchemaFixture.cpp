#include "testsupport/SchemaFixture.h"

std::string schemaWith(const std::string& classes) {
    // Tests of the "proc" engine bring a Proc class of their own.
    bool ownProc = classes.find("<class id=\"Proc\"") != std::string::npos;
    return "<?xml version=\"1.0\"?>\n<schema>\n" + classes + (ownProc ? "" : "\n  <class id=\"Proc\"/>") + R"(
  <class id="Defaults"/>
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

namespace {

// Writes the schema before the folder is named, so no reader finds it empty.
const std::string& withSchema(const TempDir& dir, const std::string& text) {
    dir.write("schema.xml", text);
    return dir.path();
}

}  // namespace

TempSchemaDir::TempSchemaDir(const std::string& schemaText)
    : mDir("dbschema"), mEtcDir("ZYLOR_ETCDIR", withSchema(mDir, schemaText).c_str()) {}
