#pragma once

// Helpers for the schema tests: schemas from XML text, the process-wide
// schema for a scope, and a recorder of the database's events.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "db/DBEventRelay.h"
#include "db/GenericLogger.h"
#include "db/Schema.h"
#include "testsupport/BuildPaths.h"

namespace schematest {

// Keeps white space while the schema file is parsed; TinyXML's switch is
// process-wide, so it is put back for the other tests.
class KeptWhiteSpace {
public:
    KeptWhiteSpace() : mCondensed(TiXmlBase::IsWhiteSpaceCondensed()) {
        TiXmlBase::SetCondenseWhiteSpace(false);
    }
    ~KeptWhiteSpace() { TiXmlBase::SetCondenseWhiteSpace(mCondensed); }

private:
    bool mCondensed;
};

// Parses text as the schema file is parsed.
inline std::unique_ptr<Schema> loadSchema(const std::string& xml) {
    TiXmlDocument doc;
    {
        KeptWhiteSpace kept;
        doc.Parse(xml.c_str());
    }
    if (doc.Error()) throw std::runtime_error(std::string("bad test XML: ") + doc.ErrorDesc());
    return std::unique_ptr<Schema>(new Schema(doc.FirstChildElement()));
}

// The daemon's own schema file.
inline std::unique_ptr<Schema> loadDaemonSchema() {
    TiXmlDocument doc(buildpaths::data("/etc/schema.xml"));
    {
        KeptWhiteSpace kept;
        if (!doc.LoadFile()) throw std::runtime_error(std::string("schema.xml: ") + doc.ErrorDesc());
    }
    return std::unique_ptr<Schema>(new Schema(doc.FirstChildElement()));
}

inline std::string wrap(const std::string& body) { return "<schema>" + body + "</schema>"; }

// Makes schema the process-wide one for the scope.
class ScopedCurrentSchema {
public:
    explicit ScopedCurrentSchema(Schema* schema) : mPrevious(Schema::current()) {
        Schema::setCurrent(schema);
    }
    ~ScopedCurrentSchema() { Schema::setCurrent(mPrevious); }

private:
    Schema* mPrevious;
};

// Receives the database's events while it exists.
class EventRecorder : public GenericLogger {
public:
    EventRecorder() : mPrevious(DBEventRelay::current()) {
        mRelay.setGenericLogger(this);
        DBEventRelay::setCurrent(&mRelay);
    }
    ~EventRecorder() { DBEventRelay::setCurrent(mPrevious); }

    void Log(int code, const std::string&, const std::string& params) override {
        events.push_back(std::make_pair(code, params));
    }

    std::vector<std::pair<int, std::string>> events;

private:
    DBEventRelay mRelay;
    DBEventRelay* mPrevious;
};

}  // namespace schematest
