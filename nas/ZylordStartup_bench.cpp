// The daemon's start-up with 1,000, 10,000 and 100,000 keyed objects of five
// attributes in its stored configuration: the time until it reports the
// configuration loaded and its peak resident memory then, beside reading
// the same stored file into a plain TinyXML tree with a hash index ("Plain"
// rows: the heap that tree and index hold). Run by hand, in a Release build:
//   build-release/nas/nas_bench --benchmark_filter=Startup
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include <tinyxml.h>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "db/FileConfigStore.h"
#include "db/tests/ScaleSchema.h"
#include "nas/tests/DaemonProcess.h"
#include "testsupport/SchemaFixture.h"

using namespace daemontest;

namespace {

std::string schema() {
    return schemaWith(R"(
  <enum id="SessionSource" type="str">
    <option id="local">Local</option>
  </enum>)" + dbtest::scaleClasses());
}

// Peak and present resident memory of pid, in KiB.
long statusKb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::char_traits<char>::length(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    return -1;
}

// Starts the daemon until it has loaded its configuration: the seconds it
// took and its peak memory; negative when it did not get there, or when it
// refused the stored configuration and started from the defaults.
double startOnce(const DaemonDirs& dirs, long& peakKb, bool firstStart = false) {
    auto begin = std::chrono::steady_clock::now();
    Daemon daemon(dirs.env());
    if (!daemon.started()) return -1;
    bool loaded = daemon.readUntil("Configuration loaded", std::chrono::seconds(120));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    peakKb = statusKb(daemon.pid(), "VmHWM:");
    kill(daemon.pid(), SIGTERM);
    daemon.readUntil(nullptr, std::chrono::seconds(60));
    daemon.reap();
    bool reset = daemon.output().find("loadDBFile") != std::string::npos;
    return loaded && (firstStart || !reset) ? seconds : -1;
}

// A daemon environment whose stored configuration holds n entries.
class StoredEntries {
public:
    explicit StoredEntries(int n) {
        mDirs.useSchema(schema());
        long peak = 0;
        // The daemon writes its first store itself, with its own firmware.
        if (startOnce(mDirs, peak, true) < 0) return;
        FileConfigStore store(mDirs.dbDir(), mDirs.pidDir());
        mImage = store.image();
        std::string packed, text;
        if (!AtomicFile::read(mImage, packed) || !GzipString::unpack(packed, text)) return;
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        TiXmlElement* config = doc.RootElement() ? doc.RootElement()->FirstChildElement("obj") : nullptr;
        if (!config) return;
        for (TiXmlElement* att = config->FirstChildElement("att"); att; att = att->NextSiblingElement("att")) {
            if (std::string(att->Attribute("id")) != "entries") continue;
            att->Clear();
            DataSet list(DataSet::LIST, "name", nullptr, false);
            for (int i = 0; i < n; ++i) list.add(dbtest::scaleEntry("entry" + StringUtils::i2s(i)), -1, false);
            att->InsertEndChild(*list.getElement());
        }
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        doc.Accept(&printer);
        mReady = GzipString::pack(printer.Str(), packed) && AtomicFile::write(mImage, packed);
    }

    const DaemonDirs& dirs() const { return mDirs; }
    const std::string& image() const { return mImage; }
    bool ready() const { return mReady; }

    static StoredEntries& of(int n) {
        static std::unique_ptr<StoredEntries> current;
        static int made = -1;
        if (!current || made != n) {
            current.reset(new StoredEntries(n));
            made = n;
        }
        return *current;
    }

private:
    DaemonDirs mDirs;
    std::string mImage;
    bool mReady = false;
};

// The stored configuration of the run's size; null (and the run skipped)
// when it could not be made.
StoredEntries* storedFor(benchmark::State& state) {
    StoredEntries& stored = StoredEntries::of(static_cast<int>(state.range(0)));
    if (stored.ready()) return &stored;
    state.SkipWithError("could not prepare the stored configuration");
    return nullptr;
}

void Startup_Daemon(benchmark::State& state) {
    StoredEntries* stored = storedFor(state);
    if (!stored) return;
    long peak = 0;
    for (auto _ : state) {
        double seconds = startOnce(stored->dirs(), peak);
        if (seconds < 0) {
            state.SkipWithError("the daemon did not load the stored configuration");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["peak_MiB"] = peak / 1024.0;
}

// The stored file read into a plain tree with its entries indexed, in this
// process; its memory is the heap that the tree and the index hold.
void Startup_Plain(benchmark::State& state) {
    StoredEntries* stored = storedFor(state);
    if (!stored) return;
    size_t held = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        std::string packed, text;
        if (!AtomicFile::read(stored->image(), packed) || !GzipString::unpack(packed, text)) {
            state.SkipWithError("could not read the stored file");
            return;
        }
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        std::unordered_map<std::string, TiXmlElement*> index;
        for (TiXmlElement* e = doc.RootElement(); e; e = e->FirstChildElement()) {
            if (std::string(e->Value()) != "list") continue;
            for (TiXmlElement* obj = e->FirstChildElement(); obj; obj = obj->NextSiblingElement())
                index.emplace(obj->Attribute("uuid") ? obj->Attribute("uuid") : "", obj);
        }
        if (index.size() < static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the entries were not found");
            return;
        }
        packed.clear();
        packed.shrink_to_fit();
        text.clear();
        text.shrink_to_fit();
        held = mallinfo2().uordblks - before;
    }
    state.counters["peak_MiB"] = held / 1048576.0;
}

BENCHMARK(Startup_Daemon)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Startup_Plain)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
