// A cloud file read in place at the test portal, over several maps.
#include "cloud/CloudFileInputStream.h"

#include <random>

#include "cloud/tests/FileSyncFixture.h"

namespace {

using cloudtest::FileSyncTest;

class CloudFileInputStreamTest : public FileSyncTest {};

TEST_F(CloudFileInputStreamTest, ReadsInStepsAtRandomOffsetsAndBackwards) {
    start(true, true);
    // Four chunks to a map spread the file over several maps, so the reads below have to cross
    // from one to the next.
    sync->setChunksPerMap(4);
    std::string data = cloudtest::randomBytes(700000, 11);
    cloudtest::writeFile(src.path() + "/f", data);
    ASSERT_EQ(upload("f"), 0);
    ASSERT_GT(store.entries(folder.getFolderID(), snapshot).front().maps.size(), 1u);

    CloudFileInputStream in(folder, snapshot, "share", "f", sync.get());
    // Forward in 1000-byte steps through the plain read.
    std::string out;
    char buf[1000];
    // 700 full reads give the 700000 bytes and the 701st returns 0; the bound of 1000 stops a
    // stream that never ends.
    for (int i = 0; i < 1000; ++i) {
        int n = in.read(buf, static_cast<int>(sizeof(buf)));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(out == data) << out.size();

    // Random offsets and lengths, across maps and backwards.
    std::mt19937 rng(5);
    std::vector<char> big(300000);
    for (int i = 0; i < 40; ++i) {
        // Offsets run from 0 to 700009, so some may fall at or past the end.
        long long offset = rng() % (data.size() + 10);
        int n = static_cast<int>(rng() % big.size());
        int got = in.read(big.data(), offset, n);
        // At 699990 a read of 100 should give 10 bytes; at 700005 the difference is -5, raised to
        // 0.
        long long expect = std::max<long long>(
            0, std::min<long long>(n, static_cast<long long>(data.size()) - offset));
        ASSERT_EQ(got, expect) << offset << "+" << n;
        // substr() throws for a start beyond the string, hence the offset held to the size.
        EXPECT_EQ(std::string(big.data(), static_cast<size_t>(got)),
                  data.substr(std::min<size_t>(offset, data.size()), static_cast<size_t>(got)));
    }
    EXPECT_EQ(in.read(buf, static_cast<long long>(data.size()) - 1, 10), 1);
    EXPECT_EQ(buf[0], data.back());
    EXPECT_EQ(in.read(buf, static_cast<long long>(data.size()), 10), 0);

    // Inside the chunk in hand: nothing is sent.
    ASSERT_EQ(in.read(buf, 100, 10), 10);
    // Counting starts after the read at 100, which may itself have fetched the chunk, so a request
    // seen below can come only from the read at 200.
    clearSeen();
    ASSERT_EQ(in.read(buf, 200, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(200, 10));
    EXPECT_EQ(count(cloudproto::kBlockGet), 0);
}

TEST_F(CloudFileInputStreamTest, EmptyFileAndMissingFile) {
    start(false, false);
    cloudtest::writeFile(src.path() + "/e", "");
    ASSERT_EQ(upload("e"), 0);
    // The entry's size is 0, so both kinds of read report the end instead of throwing for missing
    // maps.
    CloudFileInputStream in(folder, snapshot, "share", "e", sync.get());
    char buf[10];
    EXPECT_EQ(in.read(buf, 0, 10), 0);
    EXPECT_EQ(in.read(buf, 10), 0);
    try {
        // The lookup fails inside the constructor; what() is compared whole, so the cause must not
        // be part of it.
        CloudFileInputStream none(folder, snapshot, "share", "nothing", sync.get());
        FAIL() << "a missing file opened";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to get file");
    }
}

TEST_F(CloudFileInputStreamTest, MapsThatEndBeforeTheSizeFailAndAFolderOrALinkIsNoFile) {
    start(false, false);
    sync->setChunksPerMap(4);
    std::string data = cloudtest::randomBytes(700000, 12);
    cloudtest::writeFile(src.path() + "/f", data);
    ASSERT_EQ(upload("f"), 0);
    testportal::CloudEntry whole = store.entries(folder.getFolderID(), snapshot).front();
    ASSERT_EQ(whole.name, "f");
    ASSERT_GT(whole.maps.size(), 1u);

    // A portal whose entry keeps its size but lists only its first map.
    testportal::CloudEntry cut = whole;
    cut.name = "cut";
    // The constructor loads just the first map, so the stream still opens and the shortage shows
    // once reading passes that map.
    cut.maps.resize(1);
    store.plantEntry(folder.getFolderID(), snapshot, cut);
    CloudFileInputStream in(folder, snapshot, whole.path, "cut", sync.get());
    std::vector<char> buf(100000);
    long long read = 0;
    try {
        // A read that runs off the map throws and its partial bytes go uncounted, so read sums
        // just the calls that returned.
        for (int n; (n = in.read(buf.data(), static_cast<int>(buf.size()))) > 0;) read += n;
        FAIL() << "maps short of the size passed for the whole file: " << read << " bytes";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("The maps of cut end at byte "), std::string::npos) << e.what();
    }

    // Entries without content of their own.
    struct Case {
        const char* name;
        const char* type;
        const char* why;
    } cases[] = {{"sub", "Directory", "is a folder, not a file"}, {"link", "symLink", "is a symbolic link, not a file"}};
    for (const Case& c : cases) {
        testportal::CloudEntry entry = whole;
        entry.name = c.name;
        // The type is checked before any map is loaded, so these entries need none.
        entry.maps.clear();
        // Keeps the metadata up to its Type field and writes another type there; whatever followed
        // is dropped.
        entry.metadata = entry.metadata.substr(0, entry.metadata.find("Type=")) + "Type=" + c.type + "\n";
        store.plantEntry(folder.getFolderID(), snapshot, entry);
        try {
            CloudFileInputStream none(folder, snapshot, whole.path, c.name, sync.get());
            FAIL() << c.name << " opened as a file";
        } catch (const Exception& e) {
            // Compared whole: these exceptions are thrown outside the constructor's try blocks, so
            // "Failed to get file" does not replace their text.
            EXPECT_EQ(std::string(e.what()), whole.path + "/" + c.name + " " + c.why);
        }
    }
}

}  // namespace
