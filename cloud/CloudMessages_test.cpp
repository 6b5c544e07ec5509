// The readers of the portal's replies against replies no honest portal
// sends: runs that repeat or overlap, and listing fields that inflate
// without bound.

#include "cloud/CloudMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "cloud/CloudFile.h"
#include "cloud/CloudProtocol.h"
#include "common/BufferStream.h"
#include "common/Exception.h"
#include "nas/portal/TLVInputStream.h"
#include "testportal/Wire.h"

namespace {

using testportal::be16;
using testportal::be32;
using testportal::tlvElement;

// Wraps the runs as a reply body and reads them as the upload does. The list starts with -1, so an
// expected result that begins with it shows that the reader appends and does not clear.
std::vector<int> missingOf(const std::string& runs, int chunkCount) {
    std::string body = tlvElement(0, runs);
    BufferInputStream in(body.data(), static_cast<int>(body.size()));
    TLVInputStream reply(1, &in, false);
    std::vector<int> missing = {-1};  // earlier maps' entries stay
    CloudMessages::readMissingChunks(reply, chunkCount, missing);
    return missing;
}

// One run as it stands in the reply: a four-byte first index, then a two-byte count, six bytes in
// all.
std::string run(uint32_t first, uint16_t count) { return be32(first) + be16(count); }

TEST(CloudMessagesTest, MissingRunsInAnyOrderNameEachChunkOfTheMapOnceInMapOrder) {
    struct Case {
        const char* what;
        std::string runs;
        int chunkCount;
        bool refused;
        std::vector<int> missing;
    };
    // The cases sit on both sides of each rule. Run 2+2 in a map of 3 reaches one chunk too far,
    // and 4+0 is refused though it names no chunk. 5+3 with 1+5 overlaps only at chunk 5, which
    // shows once the runs are sorted. The last case holds a first index without its count, so the
    // read itself has to fail.
    const Case cases[] = {
        {"two runs in order", run(0, 2) + run(5, 2), 10, false, {-1, 0, 1, 5, 6}},
        {"adjacent runs", run(0, 2) + run(2, 1), 3, false, {-1, 0, 1, 2}},
        {"an empty run", run(3, 0) + run(3, 1), 4, false, {-1, 3}},
        {"no runs", "", 4, false, {-1}},
        {"the whole map", run(0, 3), 3, false, {-1, 0, 1, 2}},
        {"past the map's end", run(2, 2), 3, true, {}},
        {"a first index past the map", run(4, 0), 3, true, {}},
        {"the same run twice", run(0, 3) + run(0, 3), 3, true, {}},
        {"overlapping runs", run(0, 3) + run(2, 1), 10, true, {}},
        {"runs out of order", run(5, 1) + run(1, 1), 10, false, {-1, 1, 5}},
        {"three runs in reverse", run(8, 2) + run(4, 2) + run(0, 1), 10, false, {-1, 0, 4, 5, 8, 9}},
        {"overlapping runs out of order", run(5, 3) + run(1, 5), 10, true, {}},
        {"a run inside an earlier one", run(0, 10) + run(4, 1), 10, true, {}},
        {"an empty run inside another", run(0, 5) + run(2, 0), 10, false, {-1, 0, 1, 2, 3, 4}},
        {"a run cut short", run(0, 1) + be32(2), 10, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refused) {
            EXPECT_THROW(missingOf(c.runs, c.chunkCount), IOException);
        } else {
            EXPECT_EQ(missingOf(c.runs, c.chunkCount), c.missing);
        }
    }
}

TEST(CloudMessagesTest, RepeatedRunsOfAWholeMapAreRefusedBeforeTheyGrowTheList) {
    // Without the overlap rule, 20,000 repeats would list 200 million chunks.
    std::string runs;
    // The reader keeps at most as many runs as the map has chunks, so the 10,001st run is refused
    // while still reading, before the sort or any append.
    for (int i = 0; i < 20000; ++i) runs += run(0, 10000);
    EXPECT_THROW(missingOf(runs, 10000), IOException);
}

// Three layers, from the outside in: the reply element, a gzip member, and the list element that
// holds the entries. readListing opens them in the same order.
std::string listing(const std::string& entries) {
    return tlvElement(0, testportal::gzipPack(tlvElement(cloudproto::kTagNameList, entries)));
}

// The fields stand in the order readListingEntry takes them; in another order they would come out
// empty. The digest is only a filler of the right length.
std::string entry(const std::string& path, const std::string& name, const std::string& metadata) {
    return tlvElement(cloudproto::kTagData,
                      tlvElement(cloudproto::kTagPath, path) + tlvElement(cloudproto::kTagName, name) +
                          tlvElement(cloudproto::kTagMetadataMd5, "0123456789abcdef0123456789abcdef") +
                          tlvElement(cloudproto::kTagMetadataText, metadata));
}

// The entries of a listing reply, as the cloud client reads them.
std::vector<CloudFile> readListing(const std::string& body) {
    BufferInputStream in(body.data(), static_cast<int>(body.size()));
    TLVInputStream reply(1, &in, false);
    std::unique_ptr<InputStream> list(reply.readMsg(cloudproto::kTagNameList, true));
    std::vector<CloudFile> out;
    CloudFile entry;
    // One CloudFile serves all entries and is copied into the result each time, so a field left
    // over from the entry before would show up here. The loop runs until nextListingEntry returns
    // false, which is what makes it read the gzip trailer.
    while (list && CloudMessages::nextListingEntry(static_cast<TLVInputStream&>(*list), entry))
        out.push_back(entry);
    return out;
}

TEST(CloudMessagesTest, ListingFieldsUpToTheLimitReadAndLongerOnesAreRefused) {
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=1\nType=file\n";
    const std::string longest(CloudMessages::kMaxListingField, 'n');
    // The first name is exactly kMaxListingField bytes long, the longest that passes. The small
    // entry after it shows that the reader is still in step once the long field is done.
    std::vector<CloudFile> got = readListing(listing(entry("docs", longest, meta) + entry("", "b", meta)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, longest);
    EXPECT_EQ(got[0].info.size, 5u);
    EXPECT_EQ(got[1].path, "");
    EXPECT_EQ(got[1].name, "b");

    // Each case is a single byte over the limit, in one field at a time. The oversized metadata is
    // refused while being read, before it is parsed.
    const struct {
        const char* what;
        std::string entries;
    } refused[] = {
        {"a path", entry(longest + "p", "a", meta)},
        {"a name", entry("docs", longest + "n", meta)},
        {"metadata", entry("docs", "a", longest + "m")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(readListing(listing(c.entries)), IOException);
    }
}

TEST(CloudMessagesTest, ListingIsReadOnlyWhenItsGzipTrailerChecks) {
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=1\nType=file\n";
    std::string member = testportal::gzipPack(
        tlvElement(cloudproto::kTagNameList, entry("docs", "a", meta) + entry("docs", "b", meta)));
    // The untouched member reads first, so the refusals below come from the changed trailer and
    // not from the listing itself.
    ASSERT_EQ(readListing(tlvElement(0, member)).size(), 2u);
    // A gzip member ends with eight bytes, a four-byte CRC and a four-byte length. The first case
    // flips one bit in the first CRC byte, the second drops all eight bytes, the third drops the
    // last two. The compressed entries stay whole in each, so only a reader that goes on to the
    // trailer notices.
    const struct {
        const char* what;
        std::string member;
    } refused[] = {
        {"the CRC changed", member.substr(0, member.size() - 8) +
                                std::string(1, static_cast<char>(member[member.size() - 8] ^ 1)) +
                                member.substr(member.size() - 7)},
        {"the trailer cut off", member.substr(0, member.size() - 8)},
        {"the length cut short", member.substr(0, member.size() - 2)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(readListing(tlvElement(0, c.member)), Exception);
    }
}

// The ids of a List Snapshots reply, or "refused".
std::string snapshotIdsOf(const std::string& elements) {
    std::string body = tlvElement(0, elements);
    BufferInputStream in(body.data(), static_cast<int>(body.size()));
    TLVInputStream reply(1, &in, false);
    std::vector<std::string> ids;
    // Only IOException counts as a refusal; an exception of another kind escapes and fails the
    // test.
    try {
        CloudMessages::readSnapshotIds(reply, ids);
    } catch (const IOException&) {
        return "refused";
    }
    std::string joined;
    // The brackets keep the borders between ids visible: "[1][2]" can't be taken for "[12]", and a
    // list without ids gives an empty string.
    for (const std::string& id : ids) joined += "[" + id + "]";
    return joined;
}

// A damaged element is neither the list's end nor left out: the list it
// stands in is no list.
TEST(CloudMessagesTest, SnapshotListWithADamagedElementIsRefused) {
    auto id = [](const std::string& text) { return tlvElement(cloudproto::kTagSnapshotId, text); };
    // The two overlong ids are stopped in different places: the 20-digit one is read whole and
    // fails isSnapshotId, the one of 64 digits goes over nextTag's limit. In the cases with
    // another tag the reader must not take the element for the list's end, even when a good id
    // came before it or follows it.
    const struct {
        const char* what;
        std::string elements;
        std::string ids;
    } cases[] = {
        {"none", "", ""},
        {"two ids", id("1700000000000") + id("1700000086400000"), "[1700000000000][1700000086400000]"},
        {"current among them", id("current") + id("1"), "[current][1]"},
        {"the longest id", id("9223372036854775807"), "[9223372036854775807]"},
        {"a digit changed to a letter", id("1700000000000") + id("17000j0000000"), "refused"},
        {"a blank in an id", id("1700000 00000"), "refused"},
        {"an empty id", id("1700000000000") + id(""), "refused"},
        {"a sign", id("-5"), "refused"},
        {"an id longer than 19 digits", id("17000000000000000000"), "refused"},
        {"a far longer one", id(std::string(64, '1')), "refused"},
        {"another tag after an id", id("1700000000000") + tlvElement(cloudproto::kTagName, "1700000086400000"),
         "refused"},
        {"another tag first", tlvElement(cloudproto::kTagPath, "x") + id("1700000000000"), "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(snapshotIdsOf(c.elements), c.ids);
    }
}

}  // namespace
