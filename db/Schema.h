#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/case_insensitive_less.h"

class TiXmlDocument;
class TiXmlElement;
class SchemaClass;
class SchemaEnum;

// The object schema: the classes and enums of the schema file. Built once
// from the file's "schema" element and read-only afterwards, so reading it
// needs no lock; building it is main thread only. current() is the
// process-wide schema and may be read from any thread.
class Schema {
public:
    typedef std::map<std::string, SchemaClass*, case_insensitive_less> ClassesMap;
    typedef std::map<std::string, SchemaEnum*, case_insensitive_less> EnumsMap;
    // Meta texts of a class or an enum.
    typedef std::map<std::string, std::string, case_insensitive_less> MetaMap;

    // Reads the schema file into doc: a regular file of bounded size, nesting
    // bounded, with white space kept. Throws "Can't load schema from file "
    // and the path, with the reason as its cause.
    static void loadFile(TiXmlDocument& doc, const std::string& path);

    // Parses the whole schema; throws the first load error.
    explicit Schema(TiXmlElement* root);
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;
    ~Schema();

    const ClassesMap& getClasses() const { return mClasses; }
    const EnumsMap& getEnums() const { return mEnums; }

    // Case-insensitive; NoSuchElementEx ("class" / "enum") when absent.
    SchemaClass* getClass(const std::string& id) const;
    SchemaEnum* getEnum(const std::string& id) const;

    // Attribute readers of the schema file's elements.
    static std::string getAttr(TiXmlElement* e, const char* name);
    static std::string getAttr(TiXmlElement* e, const char* name, const char* def);
    static int getIntAttr(TiXmlElement* e, const char* name);
    static int getIntAttr(TiXmlElement* e, const char* name, int def);
    static long long getInt64Attr(TiXmlElement* e, const char* name);
    static long long getInt64Attr(TiXmlElement* e, const char* name, long long def);
    static bool getBoolAttr(TiXmlElement* e, const char* name);
    static bool getBoolAttr(TiXmlElement* e, const char* name, bool def);

    // A meta text: def when absent and not null, else NoSuchElementEx ("meta").
    static std::string getMeta(const MetaMap& meta, const std::string& id, const char* def);

    // The process-wide schema that the enum helpers read. The database sets
    // it when it has loaded the schema file and clears it (null) before it
    // destroys that schema; tests set their own. Never owned here.
    static Schema* current() { return sCurrent.load(); }
    static void setCurrent(Schema* schema) { sCurrent.store(schema); }

private:
    ClassesMap mClasses;
    EnumsMap mEnums;
    // Owners, in creation order; the maps above point into them.
    std::vector<std::unique_ptr<SchemaClass>> mOwnedClasses;
    std::vector<std::unique_ptr<SchemaEnum>> mOwnedEnums;

    static std::atomic<Schema*> sCurrent;
};
