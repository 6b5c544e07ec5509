/*
 * Holds the metadata text to its exact stored form and checks how leniently it is read back, then
 * covers full path names, directory ordering and the defaults of the progress callback, failure
 * exception and chunk record. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * failing row, and build what they need locally, so no state passes from one test to another. The
 * metadata tests start from the two small builders, which give each case a fully known FileInfo to
 * compare with.
 */
#include "cloud/CloudUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "cloud/CloudFile.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/RestoreChunkData.h"
#include "cloud/SyncProgCallback.h"

namespace {

// The memset comes before the fields are set: ReadingIsLenient compares whole structs with memcmp,
// so fields and padding not named here must not hold stray bytes.
FSUtils::FileInfo makeInfo(FSUtils::fileType type, uint32_t mode, uint64_t size) {
    FSUtils::FileInfo info;
    memset(&info, 0, sizeof(info));
    info.type = type;
    info.mode = mode;
    info.size = size;
    info.uid = 1001;
    info.gid = 100;
    info.modifiedTime = 1234567890;
    return info;
}

// Takes info by value and returns the changed copy, so a table row can wrap it around makeInfo.
FSUtils::FileInfo withIds(FSUtils::FileInfo info, uint32_t uid, uint32_t gid) {
    info.uid = uid;
    info.gid = gid;
    return info;
}

TEST(CloudUtilsTest, MetadataTextAndBack) {
    struct Case {
        FSUtils::FileInfo info;
        const char* text;
        // The type expected after reading, kept apart from info.type because the text has only
        // three type words: FT_OTHER is written as "file" and so comes back as FT_FILE.
        FSUtils::fileType readBack;
    };
    // Modes are given in octal here but written in decimal: 0100644 is 32768 + 420, hence
    // StMode=33188.
    const Case cases[] = {
        {makeInfo(FSUtils::FT_FILE, 0100644, 5000000000ULL),
         "Uid=1001\nGid=100\nStMode=33188\nSize=5000000000\nWriteTime=1234567890\nType=file\n",
         FSUtils::FT_FILE},
        {makeInfo(FSUtils::FT_DIR, 040755, 0),
         "Uid=1001\nGid=100\nStMode=16877\nSize=0\nWriteTime=1234567890\nType=Directory\n",
         FSUtils::FT_DIR},
        {makeInfo(FSUtils::FT_SYMLINK, 0120777, 11),
         "Uid=1001\nGid=100\nStMode=41471\nSize=11\nWriteTime=1234567890\nType=symLink\n",
         FSUtils::FT_SYMLINK},
        {makeInfo(FSUtils::FT_OTHER, 010644, 0),
         "Uid=1001\nGid=100\nStMode=4516\nSize=0\nWriteTime=1234567890\nType=file\n",
         FSUtils::FT_FILE},
        // Ids past 2^31 as signed numbers, as ever: stored texts hold them so.
        {withIds(makeInfo(FSUtils::FT_FILE, 0100600, 9223372036854775807ULL), 4294967294u, 2147483648u),
         "Uid=-2\nGid=-2147483648\nStMode=33152\nSize=9223372036854775807\nWriteTime=1234567890\nType=file\n",
         FSUtils::FT_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CloudUtils::toString(c.info), c.text);
        FSUtils::FileInfo back;
        // Filled with 0xEE rather than zero, so a field that toStruct leaves unset shows up as a
        // mismatch even where the expected value is 0, as with a folder's size.
        memset(&back, 0xEE, sizeof(back));
        EXPECT_TRUE(CloudUtils::toStruct(c.text, back));
        EXPECT_EQ(back.uid, c.info.uid);
        EXPECT_EQ(back.gid, c.info.gid);
        EXPECT_EQ(back.mode, c.info.mode);
        EXPECT_EQ(back.size, c.info.size);
        EXPECT_EQ(back.modifiedTime, c.info.modifiedTime);
        EXPECT_EQ(back.type, c.readBack);
    }
}

TEST(CloudUtilsTest, ReadingIsLenient) {
    FSUtils::FileInfo start = makeInfo(FSUtils::FT_FILE, 0100600, 42);
    struct Case {
        const char* text;
        // Receives the struct after reading first and the untouched start second. The lambdas
        // below capture nothing, which is what lets them convert to this plain function pointer.
        void (*check)(const FSUtils::FileInfo&, const FSUtils::FileInfo&);
    };
    const Case cases[] = {
        // Nothing known: everything kept.
        {"", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo& b) {
             EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
         }},
        {"uid=5\nTYPE=Directory\n", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo& b) {
             EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
         }},
        {"\n\nUid=0x10\n\nGid=010\nType=Directoryish", [](const FSUtils::FileInfo& a,
                                                           const FSUtils::FileInfo& b) {
             // Ids are read in base 0, so the prefix picks the base: 0x10 is 16 and 010 is octal
             // 8. The type matches on its leading word, so "Directoryish" is still a directory,
             // and the last line needs no newline.
             EXPECT_EQ(a.uid, 16u);
             EXPECT_EQ(a.gid, 8u);
             EXPECT_EQ(a.type, FSUtils::FT_DIR);
             EXPECT_EQ(a.size, b.size);
         }},
        {"Uid=abc\nWriteTime=x\nSize=junk\nType=\nStMode=", [](const FSUtils::FileInfo& a,
                                                            const FSUtils::FileInfo& b) {
             EXPECT_EQ(a.uid, b.uid);
             EXPECT_EQ(a.modifiedTime, b.modifiedTime);
             EXPECT_EQ(a.size, 0u);  // a size that is no number reads as 0
             EXPECT_EQ(a.type, b.type);  // no value: the line is skipped
             EXPECT_EQ(a.mode, b.mode);
         }},
        {"Type=symLinks=x\nSize=0x20", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo&) {
             // The second "=" ends the value at "symLinks", which then matches by its first seven
             // characters.
             EXPECT_EQ(a.type, FSUtils::FT_SYMLINK);
             EXPECT_EQ(a.size, 32u);
         }},
        {"Type=weird", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo&) {
             EXPECT_EQ(a.type, FSUtils::FT_FILE);
         }},
        // Runs of "=" and empty lines are skipped; a key alone is no line.
        {"\n\n==Uid===7=9\n=\nGid\nSize=12\nWriteTime= -12s", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo& b) {
             // The leading "==" is skipped, "===" counts as one separator, and the value stops at
             // the next "=", which leaves key Uid and value 7.
             EXPECT_EQ(a.uid, 7u);
             EXPECT_EQ(a.gid, b.gid);
             EXPECT_EQ(a.size, 12u);
             // The blank before the sign is skipped and reading stops at the "s", giving -12.
             EXPECT_EQ(a.modifiedTime, -12);
         }},
        // A time past an int leaves the one held.
        {"WriteTime=99999999999", [](const FSUtils::FileInfo& a, const FSUtils::FileInfo& b) {
             EXPECT_EQ(a.modifiedTime, b.modifiedTime);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case reads into a new copy, so start stays intact as the reference for fields that
        // must be kept.
        FSUtils::FileInfo info = start;
        EXPECT_TRUE(CloudUtils::toStruct(c.text, info));
        c.check(info, start);
    }
}

// Owner, group and mode read as scanf's "%i" and "%hu" read them, whatever
// the value: signs, bases, blanks, overflow, trailing text.
TEST(CloudUtilsTest, IdsAndModeReadAsScanfReadsThem) {
    // Some values read differently per field. "09" is 0 as an id, since octal stops at the 9, but
    // 9 as a mode. "70000" as a mode wraps to 70000 - 65536 = 4464, and "-65535" wraps to 1.
    const char* values[] = {"0",     "42",     "-1",    "+7",          " \t 12",  "0x1F",
                            "017",   "09",     "0x",    "-",           "4294967295", "99999999999",
                            "-5x",   "70000",  "65535", "-65535",      "1e3",     ""};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        FSUtils::FileInfo info = makeInfo(FSUtils::FT_FILE, 0100600, 42);
        FSUtils::FileInfo held = info;
        // The same value goes under all three keys. With the empty value each line has a key but
        // no second piece, so toStruct skips it and the held fields stay.
        CloudUtils::toStruct(std::string("Uid=") + v + "\nGid=" + v + "\nStMode=" + v, info);
        int id = 0;
        unsigned short mode = 0;
        // sscanf returns 1 only when it converted something; "-" gives 0 and an empty string gives
        // EOF, and both mean the field must keep its value.
        bool idRead = sscanf(v, "%i", &id) == 1;
        bool modeRead = sscanf(v, "%hu", &mode) == 1;
        EXPECT_EQ(info.uid, idRead ? static_cast<uint32_t>(id) : held.uid);
        EXPECT_EQ(info.gid, idRead ? static_cast<uint32_t>(id) : held.gid);
        EXPECT_EQ(info.mode, modeRead ? mode : held.mode);
    }
}

TEST(CloudFileTest, FullNames) {
    struct Case {
        const char* path;
        const char* name;
        const char* full;
    };
    // A slash is expected only when both parts are present; an empty path or name leaves the other
    // part alone.
    const Case cases[] = {
        {"share/docs", "a.txt", "share/docs/a.txt"},
        {"", "share", "share"},
        {"share", "", "share"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CloudFile f;
        f.path = c.path;
        f.name = c.name;
        EXPECT_EQ(f.getFileFullName(), c.full);
    }
}

// When neither side is less than the other, an ordered container takes the two keys as equivalent,
// so a folder and a path below it match each other in a lookup.
TEST(CloudFileTest, DirectoryOrderTreatsPrefixesAsEqual) {
    dir_cmp_str less;
    EXPECT_FALSE(less("share/docs", "share/docs/a"));
    EXPECT_FALSE(less("share/docs/a", "share/docs"));
    EXPECT_TRUE(less("share/a", "share/b"));
    EXPECT_FALSE(less("share/b", "share/a"));
    // The length is passed explicitly to build a two-byte string. With signed chars 0xF0 would be
    // negative and sort before 0x01, and this check would fail.
    EXPECT_TRUE(less(std::string("a\x01", 2), "a\xF0"));  // unsigned, as memcmp
}

// Overrides a single method; that it can be instantiated at all shows the other callbacks have
// default bodies.
class OnlyTotals : public SyncProgCallback {
public:
    int updateTotal(const std::string&, int, long long) override { return 7; }
};

TEST(CloudInterfacesTest, Defaults) {
    OnlyTotals progress;
    // Calls go through the base type, as a caller holding a SyncProgCallback makes them, so
    // virtual dispatch picks the override or the default.
    SyncProgCallback& p = progress;
    EXPECT_EQ(p.updateTotal("x", 1, 2), 7);
    EXPECT_EQ(p.updateChanged("x", 1, 2), 0);
    EXPECT_EQ(p.updateTransferred("x", 1, 2, 3), 0);
    EXPECT_EQ(p.eraseTransferred(5), 0);
    EXPECT_EQ(p.updateDeleted("x"), 0);
    // The default setter keeps nothing: after a cancelled status with a message and code, the
    // getters still answer with their fixed values.
    p.setSyncStatus(RS_SYNC_CANCELLED, "t", "m", 1);
    EXPECT_EQ(p.getSyncStatus(), RS_SYNC_RUNNING);
    EXPECT_EQ(p.getMsg(), "Not implemented");
    EXPECT_EQ(p.getRC(), 0);

    PermanentBackupFailureEx failure("Folder gone", 3);
    // Read through the base reference, to show that a handler catching Exception still gets the
    // message.
    const Exception& base = failure;
    EXPECT_STREQ(base.what(), "Folder gone");
    EXPECT_EQ(failure.getMsgErrorTagID(), 3);

    const char* id = "abcdefghijklmnopqrstu";  // one byte more than an id
    // 1LL << 40 does not fit in 32 bits, so a position narrowed on its way through the constructor
    // or setData would be noticed.
    RestoreChunkData record(9, id, 1LL << 40);
    RestoreChunkData copy;
    copy.setData(record);
    EXPECT_EQ(copy.mSequence, 9);
    // Both strings are built from an explicit 20 bytes, so the comparison does not rely on a
    // terminator after the id.
    EXPECT_EQ(std::string(copy.mChunkId, 20), std::string(id, 20));
    EXPECT_EQ(copy.mPosition, 1LL << 40);
}

}  // namespace
