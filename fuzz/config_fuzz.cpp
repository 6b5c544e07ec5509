// The stored configuration file as the daemon finds it at start-up, and an
// uploaded file for the import. Start-up survives any file; what the daemon
// then writes loads again as it was, with nothing left to repair.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/PersistentDBEngine.h"
#include "fuzz/support/FuzzSupport.h"
#include "testsupport/BuildPaths.h"

namespace {

// The running firmware; a file of another version is migrated and so
// rewritten.
const unsigned kRunning = 0xFFFFFFFEu;

fuzz::PlainStore& store() {
    static fuzz::PlainStore s;
    return s;
}

std::string path(const char* name) { return fuzz::scratchDir() + "/" + name; }

PersistentDBEngine& runningEngine(DB* db) {
    return *static_cast<PersistentDBEngine*>(db->getEngineByName("config"));
}

// What the daemon wrote must load unchanged, needing no repair.
void checkReadsBack(DB* db, std::string written, const DataSet& data) {
    std::string text;
    fuzz::readFile(written, text);
    store().store = path("rewritten.xml");
    unlink(store().store.c_str());
    try {
        PersistentDBEngine again(db, "config", written, kRunning, &store(), false);
        FUZZ_CHECK(!again.isDirty(), "the written file needed repair:\n" + text);
        again.init();
        FUZZ_CHECK(access(store().store.c_str(), F_OK) != 0, "written again:\n" + text);
        FUZZ_CHECK(fuzz::sameTree(again.get().getElement(), data.getElement()),
                   "read back otherwise:\n" + text);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, std::string("the written file is refused: ") + e.details() + "\n" + text);
    }
}

// Start-up: the stored file, whatever it holds.
void startUp(DB* db, const std::string& file) {
    store().store = path("written.xml");
    unlink(store().store.c_str());
    PersistentDBEngine engine(db, "config", file, kRunning, &store(), true);
    engine.init();
    if (access(store().store.c_str(), F_OK) == 0) checkReadsBack(db, store().store, engine.get());
}

// Import: refused with a reason, or committed and written.
void import(DB* db, const std::string& file) {
    store().store = path("written.xml");
    unlink(store().store.c_str());
    DataSet result = db->import(file, "fuzz");
    if (result.get("rc").intValue() != 1) return;
    if (access(store().store.c_str(), F_OK) == 0)
        checkReadsBack(db, store().store, runningEngine(db).get());
    // The next input starts from the same configuration.
    store().store = path("written.xml");
    std::unique_ptr<PersistentDBEngine> fresh(
        new PersistentDBEngine(db, "config", path("baseline.xml"), kRunning, &store(), false));
    fresh->init();
    db->registerEngine("config", std::move(fresh), true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setDebugLevel(0);
    fuzz::useConfigSchema(buildpaths::data());
    DB* db = DB::instance();
    // A first start: no stored file, so the schema defaults, written out.
    store().load = fuzz::scratchDir() + "/none.xml";
    store().store = path("baseline.xml");
    db->initPersistent(kRunning, &store());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DB* db = DB::instance();
    fuzz::writeFile(path("in.xml"), std::string(reinterpret_cast<const char*>(data), size));
    startUp(db, path("in.xml"));
    import(db, path("in.xml"));
    return 0;
}
