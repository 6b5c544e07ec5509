// How the database's list work grows with the list: 1,000, 10,000 and
// 100,000 keyed objects of five attributes, each measurement beside a plain
// TinyXML tree with a hash index doing the same work ("Plain" rows). Run by
// hand, in a Release build:
//   build-release/db/db_bench --benchmark_filter='Scale'
// The daemon's start-up with such a configuration is in nas_bench
// (--benchmark_filter=Startup).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/FileConfigStore.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/ScaleSchema.h"
#include "testsupport/SchemaFixture.h"
#include "testsupport/TempDir.h"

namespace {

// Entries are addressed as this path, a slash and the key, for example /config/entries/entry7, so
// the key doubles as the last path step.
const char kList[] = "/config/entries";

std::string schema() { return schemaWith(dbtest::scaleClasses()); }

std::string entryName(int i) { return "entry" + StringUtils::i2s(i); }

DataSet entry(const std::string& name) { return dbtest::scaleEntry(name); }

// Keys run from entry0 to entry(n-1) without gaps. The field benchmarks depend on this when they
// pick an entry with i % n.
DataSet entries(int n) {
    DataSet list(DataSet::LIST, "name", nullptr, false);
    for (int i = 0; i < n; ++i) list.add(entry(entryName(i)), -1, false);
    return list;
}

// SkipWithError marks the run as failed and stops the loop at its next check, but it does not
// leave the function, so the rest of the current iteration still executes.
void commitOrFail(DB& db, std::unique_ptr<DBTransaction>& txn, benchmark::State& state) {
    if (!db.commit(txn)) state.SkipWithError("commit refused");
}

// A database per size whose configuration holds that many entries, in
// memory or (toFile) in the persistent engine over a file store.
class Populated {
public:
    Populated(int n, bool toFile) : mSchema(schema()) {
        mDB.reset(new DB());
        if (toFile) {
            // Both directories must exist before the store is built on their paths.
            mDir.makeDir("store");
            mDir.makeDir("work");
            mStore.reset(new FileConfigStore(mDir.path() + "/store", mDir.path() + "/work"));
            mDB->initPersistent(0x02000000, mStore.get());
        } else {
            mDB->registerEngine("config", std::unique_ptr<DBEngine>(new NonPersistentDBEngine(mDB.get(), "config")),
                                false);
        }
        std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
        // The whole list goes in as one value in one transaction, so populating costs one commit,
        // not n of them.
        mDB->set(kList, entries(n), txn.get(), true);
        // No benchmark state is at hand here to report to, so a refused commit is thrown. A
        // half-made object never reaches the cache in of().
        if (!mDB->commit(txn)) throw std::runtime_error("populating failed");
    }
    DB& db() { return *mDB; }

    // One at a time: the largest holds much memory.
    static Populated& of(int n, bool toFile) {
        // The library may call a benchmark function several times while it looks for an iteration
        // count, so the populated database is kept between calls. It is rebuilt only when the size
        // or the engine kind changes, and a reference returned earlier then dangles.
        static std::unique_ptr<Populated> current;
        static std::pair<int, bool> made;
        if (!current || made != std::make_pair(n, toFile)) {
            // Dropping the old database first keeps two large ones from existing together. If the
            // constructor then throws, current stays null and the next call builds again, whatever
            // made holds.
            current.reset();
            current.reset(new Populated(n, toFile));
            made = std::make_pair(n, toFile);
        }
        return *current;
    }

private:
    // Members are destroyed in reverse order: the database goes first, then the store whose raw
    // pointer it was given, then the directories underneath. Reordering these declarations would
    // break that.
    TempSchemaDir mSchema;
    TempDir mDir{"dbscale"};
    std::unique_ptr<FileConfigStore> mStore;
    std::unique_ptr<DB> mDB;
};

// The same list as a plain TinyXML tree with a hash index on the key.
class PlainList {
public:
    // LinkEndChild hands the element to mDoc, which deletes it. mList and the pointers in mIndex
    // only borrow from that tree.
    explicit PlainList(int n) : mList(new TiXmlElement("list")) {
        mDoc.LinkEndChild(mList);
        for (int i = 0; i < n; ++i) add(entryName(i));
    }
    // A duplicate key is refused through the index before any element is built, so a refused add
    // leaves both tree and index as they were.
    bool add(const std::string& name) {
        if (mIndex.count(name)) return false;
        DataSet e = entry(name);
        // validate() demands a uuid attribute on each object.
        e.generateUUID();
        // InsertEndChild stores a clone and returns it. The index has to hold that clone, since
        // the element inside e is not the one in the tree.
        TiXmlElement* copy = mList->InsertEndChild(*e.getElement())->ToElement();
        mIndex.emplace(name, copy);
        return true;
    }
    bool remove(const std::string& name) {
        auto it = mIndex.find(name);
        if (it == mIndex.end()) return false;
        // RemoveChild deletes the element, so the index entry points at freed memory until it is
        // erased just below.
        mList->RemoveChild(it->second);
        mIndex.erase(it);
        return true;
    }
    // Sets the text of one attribute of the element keyed name.
    bool setField(const std::string& name, const char* field, const char* text) {
        auto it = mIndex.find(name);
        if (it == mIndex.end()) return false;
        // The index finds the object in one step; its attributes are then searched in order, which
        // stays cheap because there are only a few for each object.
        for (TiXmlElement* att = it->second->FirstChildElement("att"); att; att = att->NextSiblingElement("att")) {
            if (std::string(att->Attribute("id")) != field) continue;
            // The path walked is att, its first child element, then the text node in it, whose
            // text is replaced in place. The attribute must therefore already hold a non-empty
            // value, as an empty element has no text node.
            att->FirstChildElement()->FirstChild()->SetValue(text);
            return true;
        }
        return false;
    }
    // Every element an object with its five attributes, each key once.
    bool validate() const {
        // Keys are collected afresh from the tree instead of being read from mIndex, so a
        // duplicate in the tree itself is found and the cost of hashing n keys is part of the
        // measurement.
        std::unordered_map<std::string, const TiXmlElement*> keys;
        for (const TiXmlElement* e = mList->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (std::string(e->Value()) != "obj" || !e->Attribute("uuid")) return false;
            int atts = 0;
            const char* key = nullptr;
            for (const TiXmlElement* att = e->FirstChildElement("att"); att; att = att->NextSiblingElement("att")) {
                ++atts;
                const TiXmlElement* val = att->FirstChildElement("val");
                if (!val) return false;
                if (std::string(att->Attribute("id")) == "name") key = val->GetText();
            }
            // Three ways to fail: a count other than five, no name text (key stays null), or a key
            // seen before, for which emplace returns false in second.
            if (atts != 5 || !key || !keys.emplace(key, e).second) return false;
        }
        return true;
    }
    std::string print() const {
        TiXmlPrinter printer;
        mDoc.Accept(&printer);
        return printer.Str();
    }
    std::string printIndented() const {
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        mDoc.Accept(&printer);
        return printer.Str();
    }

    static PlainList& of(int n) {
        // Kept between calls for the same reason as in Populated::of, and likewise freed before a
        // list of another size is built.
        static std::unique_ptr<PlainList> current;
        static int made = -1;
        if (!current || made != n) {
            current.reset();
            current.reset(new PlainList(n));
            made = n;
        }
        return *current;
    }

private:
    TiXmlDocument mDoc;
    TiXmlElement* mList;
    std::unordered_map<std::string, TiXmlElement*> mIndex;
};

// Writes text to path and syncs it, as a store writes its file.
bool writeSynced(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure, and the sync is tried only after a complete write. The
    // descriptor is closed in either case.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Names that are not in the list.
std::string freshName(int i) { return "fresh" + StringUtils::i2s(i); }

// Timed are building the entry, adding it and committing. The removal runs with the clock stopped
// and brings the list back to n entries, so each iteration meets the same size.
void Scale_AddCommit_DB(benchmark::State& state) {
    DB& db = Populated::of(static_cast<int>(state.range(0)), false).db();
    int i = 0;
    for (auto _ : state) {
        std::string name = freshName(i++);
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.add(kList, entry(name), txn.get(), -1);
        commitOrFail(db, txn, state);
        state.PauseTiming();
        txn = db.startTransaction("");
        db.remove(std::string(kList) + "/" + name, txn.get());
        commitOrFail(db, txn, state);
        state.ResumeTiming();
    }
}

// The only refusal add() knows is a duplicate key, so an error here would mean that an earlier
// iteration left its entry behind.
void Scale_AddCommit_Plain(benchmark::State& state) {
    PlainList& list = PlainList::of(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        std::string name = freshName(i++);
        if (!list.add(name)) state.SkipWithError("add refused");
        state.PauseTiming();
        list.remove(name);
        state.ResumeTiming();
    }
}

// The mirror image of the add benchmark: the entry is put in while the clock is stopped, and only
// the removing transaction is timed.
void Scale_RemoveCommit_DB(benchmark::State& state) {
    DB& db = Populated::of(static_cast<int>(state.range(0)), false).db();
    int i = 0;
    for (auto _ : state) {
        std::string name = freshName(i++);
        state.PauseTiming();
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.add(kList, entry(name), txn.get(), -1);
        commitOrFail(db, txn, state);
        state.ResumeTiming();
        txn = db.startTransaction("");
        db.remove(std::string(kList) + "/" + name, txn.get());
        commitOrFail(db, txn, state);
    }
}

void Scale_RemoveCommit_Plain(benchmark::State& state) {
    PlainList& list = PlainList::of(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        std::string name = freshName(i++);
        state.PauseTiming();
        // The result needs no check, because the remove below fails if the name is absent.
        list.add(name);
        state.ResumeTiming();
        if (!list.remove(name)) state.SkipWithError("remove refused");
    }
}

// One transaction for each field change, walking through the list: iteration 0 sets the path of
// entry0 to /vol3, iteration 1 that of entry1 to /vol2, and after n iterations it starts again at
// entry0. Building the path string is timed too.
void fieldCommit(benchmark::State& state, bool toFile) {
    int n = static_cast<int>(state.range(0));
    DB& db = Populated::of(n, toFile).db();
    int i = 0;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.set(std::string(kList) + "/" + entryName(i % n) + "/path", DataSet(i % 2 ? "/vol2" : "/vol3"),
               txn.get(), true);
        ++i;
        commitOrFail(db, txn, state);
    }
}

void Scale_FieldCommit_DB(benchmark::State& state) { fieldCommit(state, false); }
void Scale_FieldCommitToFile_DB(benchmark::State& state) { fieldCommit(state, true); }

// The file variant prints the complete tree and rewrites the file for each changed field, so its
// cost grows with n although the change itself does not.
void plainField(benchmark::State& state, bool toFile) {
    int n = static_cast<int>(state.range(0));
    PlainList& list = PlainList::of(n);
    TempDir dir("plainfile");
    std::string file = dir.path() + "/config.xml";
    int i = 0;
    for (auto _ : state) {
        if (!list.setField(entryName(i % n), "path", i % 2 ? "/vol2" : "/vol3")) state.SkipWithError("no field");
        ++i;
        // With toFile false the condition stops at once, so the in-memory variant pays for neither
        // printing nor writing.
        if (toFile && !writeSynced(file, list.printIndented())) state.SkipWithError("write failed");
    }
}

void Scale_FieldCommit_Plain(benchmark::State& state) { plainField(state, false); }
void Scale_FieldCommitToFile_Plain(benchmark::State& state) { plainField(state, true); }

void Scale_ValidateList_DB(benchmark::State& state) {
    DB& db = Populated::of(static_cast<int>(state.range(0)), false).db();
    // Fetched once before the loop, so reading the list is not part of the timing.
    DataSet list = db.get(kList, nullptr, false);
    for (auto _ : state) benchmark::DoNotOptimize(db.validate(kList, list));
}

void Scale_ValidateList_Plain(benchmark::State& state) {
    PlainList& list = PlainList::of(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!list.validate()) state.SkipWithError("invalid");
}

void Scale_Parse_DB(benchmark::State& state) {
    // The text is made from the populated list before the clock starts; the loop measures parsing
    // alone.
    std::string text = DataSet::toXML(Populated::of(static_cast<int>(state.range(0)), false).db().get(kList, nullptr, false));
    for (auto _ : state) benchmark::DoNotOptimize(DataSet::fromXML(text));
}

void Scale_Parse_Plain(benchmark::State& state) {
    std::string text = PlainList::of(static_cast<int>(state.range(0))).print();
    for (auto _ : state) {
        // A new document for each iteration, so building and freeing the nodes counts towards the
        // parse time.
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        if (doc.Error()) state.SkipWithError("parse failed");
    }
}

void Scale_Print_DB(benchmark::State& state) {
    DataSet list = Populated::of(static_cast<int>(state.range(0)), false).db().get(kList, nullptr, false);
    for (auto _ : state) benchmark::DoNotOptimize(DataSet::toXML(list));
}

void Scale_Print_Plain(benchmark::State& state) {
    PlainList& list = PlainList::of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(list.print());
}

// Each Arg becomes one run, which reads its size through state.range(0). The sizes of one
// benchmark run one after another, so the caches in of() are rebuilt at each change of size.
#define SCALE(name) BENCHMARK(name)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)
SCALE(Scale_AddCommit_DB);
SCALE(Scale_AddCommit_Plain);
SCALE(Scale_RemoveCommit_DB);
SCALE(Scale_RemoveCommit_Plain);
SCALE(Scale_FieldCommit_DB);
SCALE(Scale_FieldCommit_Plain);
SCALE(Scale_FieldCommitToFile_DB);
SCALE(Scale_FieldCommitToFile_Plain);
SCALE(Scale_ValidateList_DB);
SCALE(Scale_ValidateList_Plain);
SCALE(Scale_Parse_DB);
SCALE(Scale_Parse_Plain);
SCALE(Scale_Print_DB);
SCALE(Scale_Print_Plain);

}  // namespace
