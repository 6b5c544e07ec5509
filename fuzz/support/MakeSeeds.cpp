// Writes the seed corpora of the fuzz targets with the project's own
// writers: fuzz_make_seeds <the fuzz/corpus folder>. Run it again when a
// writer changes; the seeds are kept in the repository.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/AesKeySchedule.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/Dlog.h"
#include "common/GzipStream.h"
#include "common/Password.h"
#include "common/TimeDate.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DataSet.h"
#include "db/PersistentDBEngine.h"
#include "fuzz/support/FuzzSupport.h"
#include "testsupport/BuildPaths.h"

namespace {

using fuzz::seed;

// Sample values go through the project's own writers, and the bytes that come out are stored by
// seed under a target's name and a seed name; a few inputs are literal text or a copied file. main
// sets the corpus folder before the first seed, then runs the groups in turn. Within
// configurations the order matters: the schema precedes the database, and the file its commit
// writes is the input of the older engine.
void dataSets() {
    seed("dataset_xml", "scalar", DataSet::toXML(DataSet("5")));
    DataSet object(DataSet::OBJECT, "Share", "0f0e0d0c-0b0a-0908-0706-050403020100", false);
    object.set("name", DataSet("photos & <films> \"quoted\" 'too'\n\tnext line"));
    object.set("blank", DataSet("  "));
    // The literal is split because e is a hex digit: joined on, it would be read as part of the
    // escape \x9F.
    object.set("unicode", DataSet("gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"));
    object.set("none", DataSet::NullDataSet);
    DataSet users(DataSet::LIST, "name", nullptr, false);
    DataSet ann(DataSet::OBJECT, "User", nullptr, false);
    ann.set("name", DataSet("ann"));
    ann.set("quota", DataSet(1024));
    users.add(ann, -1, true);
    object.set("users", users);
    DataSet tags(DataSet::LIST, "", nullptr, false);
    tags.add(DataSet("a"), -1, true);
    tags.add(DataSet("b"), -1, true);
    object.set("tags", tags);
    seed("dataset_xml", "object", DataSet::toXML(object));
    seed("dataset_xml", "list", DataSet::toXML(users));
}

void configurations(const std::string& dataDir) {
    fuzz::useConfigSchema(dataDir);
    DB* db = DB::instance();
    fuzz::PlainStore store;
    store.load = fuzz::scratchDir() + "/none.xml";
    store.store = fuzz::scratchDir() + "/defaults.xml";
    db->initPersistent(0x02000031u, &store);
    std::string text;
    fuzz::readFile(store.store, text);
    seed("config", "defaults", text);
    // Settings of every kind, as a commit writes them.
    DataSet config = db->get("/config", nullptr, false).clone();
    config.set("secret", DataSet("s3cret"));
    config.set("limit", DataSet(42));
    config.set("interval", DataSet(tDuration(3661).strVal().c_str()));
    config.set("since", DataSet(tDateTime(1275393600)));
    config.set("address", DataSet("192.168.1.2"));
    config.set("name", DataSet("  spaced & <marked>\n"));
    DataSet shares(DataSet::LIST, "name", nullptr, false);
    DataSet share(DataSet::OBJECT, "Share", nullptr, false);
    share.set("name", DataSet("photos"));
    share.set("quota", DataSet(500));
    shares.add(share, -1, true);
    config.set("shares", shares);
    DataSet tags(DataSet::LIST, "", nullptr, false);
    tags.add(DataSet("a"), -1, true);
    tags.add(DataSet(" "), -1, true);
    config.set("tags", tags);
    // The database was given the address of store, so a new path here sends the next commit to
    // another file and leaves defaults.xml alone.
    store.store = fuzz::scratchDir() + "/settings.xml";
    std::unique_ptr<DBTransaction> txn(new DBTransaction(false, "", false));
    db->set("/config", config, txn.get(), true);
    if (!db->commit(txn)) fuzz::fail(__FILE__, __LINE__, "commit", "");
    fuzz::readFile(store.store, text);
    seed("config", "settings", text);
    // The same settings as an older firmware wrote them.
    store.store = fuzz::scratchDir() + "/older.xml";
    PersistentDBEngine older(db, "config", fuzz::scratchDir() + "/settings.xml", 0x01000000u, &store,
                             false);
    // The engine gets the settings.xml committed above but a lower number, 0x01000000 against
    // 0x02000031. store.store has to name older.xml before this call, since the seed is read from
    // there right after it.
    older.init();
    fuzz::readFile(store.store, text);
    seed("config", "older-firmware", text);
}

void schemas(const std::string& dataDir) {
    std::string text;
    fuzz::readFile(dataDir + "/etc/schema.xml", text);
    seed("schema", "daemon", text);
}

void gzips() {
    const std::string inputs[] = {"", "configuration", std::string(5000, 'x') + "end"};
    int n = 0;
    for (std::string plain : inputs) {
        std::vector<char> out(plain.size() + 4 * 65536);
        BufferOutputStream sink(out.data(), static_cast<int>(out.size()));
        CompressedOutputStream gzip;
        gzip.initializeStream(&sink);
        gzip.write(&plain[0], static_cast<int>(plain.size()));
        // Closing writes out what the compressor still holds and the gzip trailer, so used() is
        // read only afterwards.
        gzip.close();
        seed("gzip", "stream" + std::to_string(n++), std::string(out.data(), sink.used()));
    }
}

void aes() {
    aes_key_st key;
    makeAesEncryptSchedule(fuzz::kAesKey, 256, &key);
    // The sizes lie around the 16-byte AES block: nothing, a partial block, exactly one, one byte
    // more, and several with a partial end (100 = 6 * 16 + 4).
    for (size_t size : {0, 1, 16, 17, 100}) {
        std::string plain(size, 'p');
        // Fifteen characters and the terminator fill the 16 bytes exactly. The array is made anew
        // for every size, so each stream starts from the same vector even if a writer alters it in
        // place.
        char iv[16] = "fuzz seed iv...";
        std::vector<char> out(size + 64);
        BufferOutputStream sink(out.data(), static_cast<int>(out.size()));
        EncryptedOutputStream writer;
        writer.initializeStream(&sink, &key, iv);
        writer.write(&plain[0], static_cast<int>(size));
        writer.close();
        seed("aes", "bytes" + std::to_string(size), std::string(out.data(), sink.used()));
    }
}

void passwords() {
    seed("password", "clear", "secret");
    seed("password", "empty", Password("").getObscured());
    seed("password", "obscured", Password("secret").getObscured());
    seed("password", "unicode", Password("p\xC3\xA4sswort").getObscured());
}

void times() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // In UTC these are 2010-06-01 12:00, 2010-10-31 01:00 and 2011-03-27 01:00. At the second,
    // Berlin clocks go back from 03:00 to 02:00; at the third they jump from 02:00 to 03:00.
    const long instants[] = {1275393600, 1288486800, 1301187600};  // summer; doubled hour; skipped
    int n = 0;
    for (long at : instants) {
        seed("time", "date" + std::to_string(n), tDate(at).strVal());
        seed("time", "time" + std::to_string(n), tTime(at).strVal());
        seed("time", "local" + std::to_string(n), tDateTime(at).strVal());
        seed("time", "gmt" + std::to_string(n), tDateTime(at).gmStrVal());
        ++n;
    }
    // The doubled hour's first instant with its offset, and its reading
    // without one.
    seed("time", "local-first", tDateTime(1288486800 - 3600).strVal());
    // Without an offset this reading fits two instants, 00:00 and 01:00 UTC, so a reader has to
    // pick one.
    seed("time", "local-plain", "2010-10-31T02:00:00");
}

void durations() {
    // 90000 is a day and an hour, and the sum is 365 plus 31 days. The last two are the ends of
    // the signed 32-bit range; the lowest is a subtraction because 2147483648 does not fit a
    // 32-bit long.
    for (long seconds : {0L, -1L, 3661L, 90000L, 31536000L + 2678400L, 2147483647L, -2147483647L - 1})
        seed("duration", "s" + std::to_string(seconds), tDuration(seconds).strVal());
}

void uuids() {
    uuidString id("0f0e0d0c-0b0a-0908-0706-050403020100");
    seed("uuid", "text", id.stringVal());
    seed("uuid", "base64", id.base64());
    // Sixteen ff bytes are 128 one bits, which base64 writes as 21 slashes and then w==, so the
    // replacement changes nearly the whole text.
    std::string underscored = uuidString("ffffffff-ffff-ffff-ffff-ffffffffffff").base64();
    for (char& c : underscored)
        if (c == '/') c = '_';
    seed("uuid", "underscored", underscored);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <fuzz/corpus folder>\n", argv[0]);
        return 2;
    }
    fuzz::seedCorpus() = argv[1];
    setDebugLevel(0);
    dataSets();
    configurations(buildpaths::data());
    schemas(buildpaths::data());
    gzips();
    aes();
    passwords();
    times();
    durations();
    uuids();
    return 0;
}
