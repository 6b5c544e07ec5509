// The schema file, read as the database reads it at start-up: a schema or a
// clean error that names the file.
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/Schema.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setDebugLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::scratchDir() + "/schema.xml";
    fuzz::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    TiXmlDocument doc;
    try {
        Schema::loadFile(doc, file);
    } catch (const Exception& e) {
        FUZZ_CHECK(std::string(e.what()) == "Can't load schema from file " + file, e.details());
        return 0;
    }
    try {
        Schema schema(doc.FirstChildElement());
    } catch (const Exception&) {
    }
    return 0;
}
