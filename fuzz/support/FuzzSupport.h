#pragma once

// What the fuzz targets share: a check that ends the run with a message
// (libFuzzer then keeps the input), a scratch folder, files, and the
// comparison of two TinyXML trees node for node.

#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <string>

#include <tinyxml.h>

#include "common/Dlog.h"

#include "db/DBPersistenceHelper.h"
#include "db/XmlTree.h"

#define FUZZ_CHECK(cond, what)                                                                  \
    do {                                                                                        \
        if (!(cond)) fuzz::fail(__FILE__, __LINE__, #cond, (what));                             \
    } while (0)

namespace fuzz {

// The key of the AES target and its seeds.
const unsigned char kAesKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Quiet debug log, and a zone with daylight-saving changes (skipped and
// doubled hours), for the targets that read times.
inline void quietInSummerTimeZone() {
    setDebugLevel(0);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

[[noreturn]] inline void fail(const char* file, int line, const char* cond, const std::string& what) {
    fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, cond, what.c_str());
    abort();
}

inline void removeScratchDir();

// A folder of this process for files a target needs; left behind on a crash.
inline const std::string& scratchDir() {
    // Never destroyed: the exit handler still needs it.
    static const std::string* dir = [] {
        // Memory when there is some: the configuration writer syncs each file.
        const char* tmp = getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/zylor-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0])) fail(__FILE__, __LINE__, "mkdtemp", pattern);
        atexit(removeScratchDir);
        return new std::string(pattern);
    }();
    return *dir;
}

// Removes the scratch folder with the files in it, at exit.
inline void removeScratchDir() {
    const std::string& dir = scratchDir();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') unlink((dir + "/" + entry->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) fail(__FILE__, __LINE__, "write", path);
}

// False when path cannot be read.
inline bool readFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The corpus folder the seed makers write below, from their argument.
inline std::string& seedCorpus() {
    static std::string dir;
    return dir;
}

// Writes one seed into its target's folder of the corpus.
inline void seed(const char* target, const std::string& name, const std::string& data) {
    const std::string dir = seedCorpus() + "/" + target;
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/" + name, data);
}

// Keeps the configuration in plain files: load is read at start-up, each
// write goes to store.
class PlainStore : public DBPersistenceHelper {
public:
    std::string loadSettings() override { return load; }
    bool doneLoading() override { return true; }
    std::string prepareStore() override { return store; }
    bool closeStore(bool) override { return true; }
    void deleteSettings() override {}
    void settingsUnusable(const std::string&) override {}

    std::string load;
    std::string store;
};

// Whether two trees have the same nodes: kinds, names, attributes in order
// and texts, byte for byte.
// exact: also the CDATA marks of texts and the fields of declarations.
inline bool sameTree(const TiXmlNode* a, const TiXmlNode* b, bool exact = false) {
    const TiXmlNode* topA = a;
    const TiXmlNode* topB = b;
    while (a && b) {
        if (a->Type() != b->Type() || a->ValueStr() != b->ValueStr()) return false;
        if (exact && a->ToText() && a->ToText()->CDATA() != b->ToText()->CDATA()) return false;
        if (exact && a->ToDeclaration()) {
            const TiXmlDeclaration* x = a->ToDeclaration();
            const TiXmlDeclaration* y = b->ToDeclaration();
            if (std::string(x->Version()) != y->Version() || std::string(x->Encoding()) != y->Encoding() ||
                std::string(x->Standalone()) != y->Standalone())
                return false;
        }
        if (a->ToElement()) {
            const TiXmlAttribute* x = a->ToElement()->FirstAttribute();
            const TiXmlAttribute* y = b->ToElement()->FirstAttribute();
            for (; x && y; x = x->Next(), y = y->Next())
                if (x->NameTStr() != y->NameTStr() || x->ValueStr() != y->ValueStr()) return false;
            if (x || y) return false;
        }
        // With the order of the walk, these fix the shape of the trees.
        if (!a->FirstChild() != !b->FirstChild()) return false;
        if (a != topA && !a->NextSibling() != !b->NextSibling()) return false;
        a = XmlTree::nextInWalk(a, topA);
        b = XmlTree::nextInWalk(b, topB);
    }
    return !a && !b;
}

// The daemon's schema with a configuration of every kind of field, so that
// the configuration targets see values to keep, repair and write. Written to
// the scratch folder, which then serves as ZYLOR_ETCDIR.
inline void useConfigSchema(const std::string& dataDir) {
    std::string schema;
    if (!readFile(dataDir + "/etc/schema.xml", schema)) fail(__FILE__, __LINE__, "read", dataDir);
    const std::string from = "<class id=\"Config\">";
    const size_t start = schema.find(from);
    const size_t end = schema.find("</class>", start);
    if (start == std::string::npos || end == std::string::npos) fail(__FILE__, __LINE__, "Config", "");
    schema.replace(start, end - start, R"(<class id="Share">
    <field id="name" type="str"/>
    <field id="path" type="str" mandatory="false"/>
    <field id="quota" type="int" mandatory="false" min="0" max="1000000"/>
  </class>
  <enum id="Mode" type="str">
    <option id="off">off</option>
    <option id="daily">daily</option>
  </enum>
  <class id="Config">
    <field id="name" type="str" mandatory="false"><default><val>nas</val></default></field>
    <field id="enabled" type="bool" mandatory="false"><default><val>true</val></default></field>
    <field id="limit" type="int" mandatory="false" min="0" max="100"/>
    <field id="secret" type="password" mandatory="false"/>
    <field id="interval" type="duration" mandatory="false"/>
    <field id="since" type="dateTime" mandatory="false"/>
    <field id="mode" type="Mode" mandatory="false"><default><val>daily</val></default></field>
    <field id="address" type="ipv4" mandatory="false"/>
    <field id="shares" type="Share[]" primaryKey="name"/>
    <field id="tags" type="str[]" mandatory="false"/>
    <field id="main" type="Share" mandatory="false"/>
  )");
    writeFile(scratchDir() + "/schema.xml", schema);
    setenv("ZYLOR_ETCDIR", scratchDir().c_str(), 1);
}

// The daemon's schema as it is, in the scratch folder, which then serves as
// ZYLOR_ETCDIR.
inline void useDaemonSchema(const std::string& dataDir) {
    std::string schema;
    if (!readFile(dataDir + "/etc/schema.xml", schema)) fail(__FILE__, __LINE__, "read", dataDir);
    writeFile(scratchDir() + "/schema.xml", schema);
    setenv("ZYLOR_ETCDIR", scratchDir().c_str(), 1);
}

}  // namespace fuzz
