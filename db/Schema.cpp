/*
 * Loads a schema file and turns its "schema" element into class and enum objects, in one pass and
 * in document order. loadFile fills the XML document; the constructor then builds one object per
 * "enum" or "class" child and passes itself along, so that a class can look up what was registered
 * before it. The maps serve lookup by id, while the vectors own the objects. The static attribute
 * readers turn absent or malformed text into exceptions or defaults.
 */
#include "db/Schema.h"

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/XmlText.h"

// Constant-initialised, so it already reads as null while other static objects are being
// constructed.
std::atomic<Schema*> Schema::sCurrent{nullptr};

void Schema::loadFile(TiXmlDocument& doc, const std::string& path) {
    // The same checks as any XML file from outside: a pipe would block the
    // start-up, a directory or a huge file exhaust memory, deep nesting the
    // stack of TinyXML's recursive parser.
    std::string fault;
    if (!XmlText::loadFile(doc, path, XmlText::MAX_FILE_BYTES, DataSet::MAX_XML_DEPTH, &fault))
        throw DBException("Can't load schema from file " + path, DBException(fault));
    // A document holding just comments or a declaration has nodes but no element.
    if (!doc.FirstChildElement())
        throw DBException("Can't load schema from file " + path, DBException("no element in the file"));
}

Schema::Schema(TiXmlElement* root) {
    if (!root || std::string(root->Value()) != "schema")
        throw MandatoryElementMissingEx("schema", "root");
    for (TiXmlElement* child = root->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        // Read before the tag is tested, so a child of an unknown kind needs an id too, although
        // it is then skipped.
        std::string id = getAttr(child, "id");
        std::string name = child->Value();
        if (name == "enum") {
            // Classes and enums share one id space that ignores case: after a class "Color", an
            // enum "color" is refused.
            if (mClasses.count(id)) throw DuplicateSchemaElementEx("enum", id);
            // Built before the duplicate check: a faulty duplicate reports
            // its own fault first.
            std::unique_ptr<SchemaEnum> e(new SchemaEnum(this, id, child));
            if (mEnums.count(id)) throw DuplicateSchemaElementEx("enum", id);
            mEnums[id] = e.get();
            mOwnedEnums.push_back(std::move(e));
        } else if (name == "class") {
            if (mEnums.count(id)) throw DuplicateSchemaElementEx("class", id);
            // The schema is only partly filled here, so a class can extend only a class that
            // stands above it in the file.
            std::unique_ptr<SchemaClass> c(new SchemaClass(this, id, child));
            if (mClasses.count(id)) throw DuplicateSchemaElementEx("class", id);
            mClasses[id] = c.get();
            mOwnedClasses.push_back(std::move(c));
        }
    }
}

Schema::~Schema() {
    // Classes first: their fields point at enums.
    mClasses.clear();
    // Spelled out because members are destroyed in reverse order of declaration, which would free
    // mOwnedEnums before mOwnedClasses.
    mOwnedClasses.clear();
    mEnums.clear();
    mOwnedEnums.clear();
}

SchemaClass* Schema::getClass(const std::string& id) const {
    ClassesMap::const_iterator it = mClasses.find(id);
    if (it == mClasses.end()) throw NoSuchElementEx("class", id);
    return it->second;
}

SchemaEnum* Schema::getEnum(const std::string& id) const {
    EnumsMap::const_iterator it = mEnums.find(id);
    if (it == mEnums.end()) throw NoSuchElementEx("enum", id);
    return it->second;
}

std::string Schema::getAttr(TiXmlElement* e, const char* name) {
    const char* text = e->Attribute(name);
    if (!text) throw MandatoryAttributeMissingEx(name, e->Value());
    return text;
}

std::string Schema::getAttr(TiXmlElement* e, const char* name, const char* def) {
    const char* text = e->Attribute(name);
    // A null def becomes an empty text, as a std::string must not be built from null.
    return text ? std::string(text) : std::string(def ? def : "");
}

int Schema::getIntAttr(TiXmlElement* e, const char* name) {
    int value = 0;
    if (!StringUtils::s2i(getAttr(e, name), value)) throw InvalidAttributeEx(name);
    return value;
}

int Schema::getIntAttr(TiXmlElement* e, const char* name, int def) {
    // The default covers only an absent attribute; one that is present but doesn't convert still
    // throws.
    if (!e->Attribute(name)) return def;
    return getIntAttr(e, name);
}

long long Schema::getInt64Attr(TiXmlElement* e, const char* name) {
    long long value = 0;
    if (!StringUtils::s2i64(getAttr(e, name), value)) throw InvalidAttributeEx(name);
    return value;
}

long long Schema::getInt64Attr(TiXmlElement* e, const char* name, long long def) {
    if (!e->Attribute(name)) return def;
    return getInt64Attr(e, name);
}

bool Schema::getBoolAttr(TiXmlElement* e, const char* name) {
    bool value = false;
    if (!StringUtils::s2b(getAttr(e, name), value)) throw InvalidAttributeEx(name);
    return value;
}

bool Schema::getBoolAttr(TiXmlElement* e, const char* name, bool def) {
    if (!e->Attribute(name)) return def;
    return getBoolAttr(e, name);
}

std::string Schema::getMeta(const MetaMap& meta, const std::string& id, const char* def) {
    MetaMap::const_iterator it = meta.find(id);
    if (it != meta.end()) return it->second;
    // An empty def is still a default; only null makes the text mandatory.
    if (def) return def;
    throw NoSuchElementEx("meta", id);
}
