// Writes the seed corpora of the cloud targets (cloud_reply,
// cloud_cache_rows, chunk_reply) and of the portal's replies and answers
// (missing_runs, listing, metadata_text, snapshot_list, folder_key,
// portal_answer) with the project's writers and the test portal's
// encoders: fuzz_make_cloud_seeds <the fuzz/corpus folder>. Run it again
// when a reader changes.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cloud/Chunk.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "common/AesStream.h"
#include "common/GzipStream.h"
#include "common/StringOutputStream.h"
#include "common/StringUtils.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/TLVOutputStream.h"
#include "testportal/Wire.h"

using namespace cloudproto;

namespace {

using fuzz::seed;

// Runs build on an open element with tag 0 and returns the raw bytes. The element is closed before
// the string is returned, so that what the writer holds back until its end is in the seed too.
template <class F>
std::string reply(F build) {
    std::string bytes;
    StringOutputStream out(bytes);
    TLVOutputStream tlv(0, 1, &out, false);
    build(tlv);
    tlv.close();
    return bytes;
}

// The cast is there because write takes a pointer to non-const bytes, while the string is only
// read.
void put(OutputStream& out, const std::string& s) { out.write(const_cast<char*>(s.data()), s.size()); }

// One cache row in the target's format: per column a kind (0 NULL, 1
// number, 2 blob, 3 text) and length byte, then the bytes.
std::string row(const std::string& path, const std::string& name, const std::string& md5) {
    // 33188 is octal 0100644, a regular file with mode 644. The whole text is 54 bytes long, so
    // the cut to 47 below ends it at "Typ", inside its last line.
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=1\nType=file\n";
    // The entries at 6, 10 and 11 only hold the place: the loop writes a number or a NULL there
    // and does not read them.
    std::string cols[12] = {path, name, "1", "file", meta, md5, "", "file", meta, "c" + md5, "", ""};
    std::string out;
    for (int i = 0; i < 12; ++i) {
        if (i == 6 || i == 10) {
            // The low two bits are the kind and the upper six the length field: 1 | (25 << 2) is
            // 101. No bytes follow a number, unlike a text.
            out += static_cast<char>(1 | (25 << 2));  // the number 5
            continue;
        }
        if (i == 11) {
            out += static_cast<char>(0);
            continue;
        }
        // The length has six bits, so 63 is the most it can say, and 47 stays below that. For
        // "share" the head byte is 3 | (5 << 2) = 23, with five bytes behind it.
        std::string v = cols[i].substr(0, 47);
        out += static_cast<char>(3 | (v.size() << 2));
        out += v;
    }
    return out;
}

// A chunk payload as a Block Put carries it, behind the mode byte and the
// chunk's id that the chunk_reply target reads first.
std::string chunkPayload(int mode, const std::string& plain) {
    // 32 key characters and the closing NUL; the 32 given to Chunk below is this length without
    // the NUL.
    static const char kKey[33] = "fuzzing-key-of-a-cloud-folder-32";
    CloudFolder folder;
    folder.init(1, (mode & 1) != 0, (mode & 2) != 0, kKey);
    // This first byte goes in before any stream is stacked, so it stays plain and unpacked in all
    // modes.
    std::string bytes(1, '\x01');
    StringOutputStream out(bytes);
    OutputStream* top = &out;
    // Both streams live in the function's scope, not in the blocks below, because top may still
    // point to them after those blocks end.
    EncryptedOutputStream encrypt;
    CompressedOutputStream deflate;
    char iv[17] = "0123456789abcdef";
    if (folder.getAesEncryptKey() != nullptr) {
        // Encryption is stacked first and so sits next to the output: the plain text is deflated,
        // then encrypted. A reader has to decrypt before it inflates. The fixed IV adds no
        // randomness to the seed.
        encrypt.initializeStream(top, folder.getAesEncryptKey(), iv);
        top = &encrypt;
    }
    if (folder.shouldCompress()) {
        deflate.initializeStream(top);
        top = &deflate;
    }
    top->write(const_cast<char*>(plain.data()), static_cast<int>(plain.size()));
    // Close before bytes is used: deflate and a block cipher both keep data back until their
    // stream ends, and the seed would be cut short.
    top->close();
    // The id comes from the plain text and the folder's share key, not from the packed payload. It
    // is copied with its length of 20, as a zero byte in it would otherwise end the string early.
    Chunk chunk(plain.data(), static_cast<int>(plain.size()), folder.getShareKey(), 32);
    return std::string(1, static_cast<char>(mode)) + std::string(chunk.getChunkId(), 20) + bytes;
}

// Owner, group and time are fixed, so a seed does not depend on the machine or the hour it is
// made. The text comes from the same CloudUtils::toString that the metadata_text target checks.
std::string metadata(FSUtils::fileType type, unsigned mode, unsigned long long size) {
    FSUtils::FileInfo info{};
    info.type = type;
    info.mode = mode;
    info.size = size;
    info.uid = 1000;
    info.gid = 100;
    info.modifiedTime = 1700000000;
    return CloudUtils::toString(info);
}

// These helpers put their text in as it is, without escaping, so a value with "<" or "&" would
// break the XML.
std::string att(const std::string& name, const std::string& inner) {
    return "<att id=\"" + name + "\">" + inner + "</att>";
}
std::string val(const std::string& text) { return "<val>" + text + "</val>"; }
std::string obj(const std::string& inner) { return "<obj>" + inner + "</obj>"; }

// The targets of the portal's replies and answers.
void replySeeds() {
    // Missing runs: two bytes of chunk count, then the reply.
    seed("missing_runs", "two-runs", std::string("\x00\x0a", 2) + reply([](TLVOutputStream& t) {
             // Each run is its first chunk as an int, then its length as a short: chunks 0 to 1
             // and 5 to 9 of a map of ten. The prefix needs its explicit length 2, since it starts
             // with a NUL.
             TLVOutputStream::writeInt(0, &t);
             TLVOutputStream::writeShort(2, &t);
             TLVOutputStream::writeInt(5, &t);
             TLVOutputStream::writeShort(5, &t);
         }));
    // 0x2710 is 10000. The target takes the count modulo kChunksPerMap + 1, so it stays 10000 only
    // while a map holds at least that many chunks.
    seed("missing_runs", "whole-map", std::string("\x27\x10", 2) + reply([](TLVOutputStream& t) {
             TLVOutputStream::writeInt(0, &t);
             TLVOutputStream::writeShort(10000, &t);
         }));
    // Chunks 5 to 6 come before 0 to 1, yet the target demands the list it reads to be ascending.
    seed("missing_runs", "runs-reversed", std::string("\x00\x0a", 2) + reply([](TLVOutputStream& t) {
             TLVOutputStream::writeInt(5, &t);
             TLVOutputStream::writeShort(2, &t);
             TLVOutputStream::writeInt(0, &t);
             TLVOutputStream::writeShort(2, &t);
         }));
    seed("missing_runs", "none", std::string("\x00\x03", 2) + reply([](TLVOutputStream&) {}));

    // Listings: as the test portal sends them (even first byte), and fields
    // for the portal's encoder to build one from (odd).
    const std::string file = metadata(FSUtils::FT_FILE, 0100644, 5);
    const std::string dir = metadata(FSUtils::FT_DIR, 040755, 0);
    std::string entries;
    // An empty path puts docs at the top; the next entry has the path docs and so lies inside this
    // folder.
    entries += testportal::tlvElement(
        kTagData, testportal::tlvElement(kTagPath, "") + testportal::tlvElement(kTagName, "docs") +
                      testportal::tlvElement(kTagMetadataMd5, "0123456789abcdef0123456789abcdef") +
                      testportal::tlvElement(kTagMetadataText, dir));
    entries += testportal::tlvElement(
        kTagData, testportal::tlvElement(kTagPath, "docs") + testportal::tlvElement(kTagName, "a.txt") +
                      testportal::tlvElement(kTagMetadataMd5, "fedcba9876543210fedcba9876543210") +
                      testportal::tlvElement(kTagMetadataText, file));
    seed("listing", "portal",
         std::string(1, '\0') +
             testportal::tlvElement(0, testportal::gzipPack(testportal::tlvElement(kTagNameList, entries))));
    seed("listing", "empty",
         std::string(1, '\0') + testportal::tlvElement(0, testportal::gzipPack(testportal::tlvElement(kTagNameList, ""))));
    // The lengths 44 and 13 count the NULs that part the fields: 5 + 6 + 33 is 44. The literal is
    // split before the MD5 because "\0" followed by the digits 01 would be read as one octal
    // escape. The second entry has an empty MD5.
    seed("listing", "fields",
         std::string(1, '\x07') + std::string("docs\0a.txt\0" "0123456789abcdef0123456789abcdef\0", 44) + file +
             std::string("\0docs/sub\0b\0\0", 13) + dir);

    // Metadata texts.
    seed("metadata_text", "file", file);
    seed("metadata_text", "dir", dir);
    seed("metadata_text", "link", metadata(FSUtils::FT_SYMLINK, 0120777, 9));

    // Snapshot lists.
    seed("snapshot_list", "two", reply([](TLVOutputStream& t) {
             t.writeTag(kTagSnapshotId, "1700000000000");
             // Sixteen digits against the thirteen above: as milliseconds, a moment more than
             // fifty thousand years ahead.
             t.writeTag(kTagSnapshotId, "1700000086400000");
         }));
    seed("snapshot_list", "current", reply([](TLVOutputStream& t) {
             // An id that is no number: the target leaves it out of the numbers it expects, so a
             // row made of it would fail the check.
             t.writeTag(kTagSnapshotId, "current");
             t.writeTag(kTagSnapshotId, "1283421600123");
         }));

    // Folder keys: the derived key, the wrapped key's text, NUL, the salt's.
    {
        const std::string derived(32, '\x11'), folderKey(32, '\x22');
        char wrapped[folderkeys::kWrappedSize];
        folderkeys::wrapKey(derived.data(), folderKey.data(), wrapped);
        // The derived key needs no separator, as its size is fixed. The wrapped key's text varies
        // in length and ends at the NUL, which base64 never contains.
        seed("folder_key", "wrapped",
             derived + StringUtils::base64Encode(wrapped, sizeof wrapped) + std::string(1, '\0') +
                 StringUtils::base64Encode("salt", 4));
        // "*" is outside the base64 alphabet, so the fault is in the key's text while the salt's
        // text is well formed.
        seed("folder_key", "garbage", derived + "not*base64" + std::string(1, '\0') + "QUJD");
    }

    // Management answers: handler, code (1: 200), body as the test
    // portal answers.
    const std::string attach = obj(att("sharedSecret", val("secret-1-xyzzy")) +
                                   att("deviceName", val("device1")) + att("deviceUID", val("7001")));
    const std::string login = obj(
        att("backupSessionID", val("session-device1")) +
        att("services", "<list>" + obj(att("name", val("Backup")) + att("serviceState", val("Active"))) +
                            "</list>") +
        att("quota", val("107374182400")) + att("deviceUID", val("7001")) + att("deviceName", val("device1")));
    const std::string refused = "<obj class=\"ErrorReport\">" + att("rc", val("500")) +
                                att("msg", val("Invalid user name or password")) + "</obj>";
    const std::string created = obj(att("rc", val("0")) + att("folderID", val("3")));
    const std::string encrypted = obj(att("rc", val("4")) +
                                      att("encryptedFolderKey", val("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")) +
                                      att("encryptionMode", val("2")) + att("passPhraseSalt", val("c2FsdA==")));
    seed("portal_answer", "login", std::string("\x00\x01", 2) + login);
    seed("portal_answer", "login-refused", std::string("\x00\x00", 2) + refused);
    seed("portal_answer", "attach", std::string("\x01\x01", 2) + attach);
    seed("portal_answer", "attach-refused", std::string("\x01\x00", 2) + refused);
    // 0x05 carries two things: its low two bits give 1, the success code, and bit 4 sets the flag
    // passed to CreateFolderTasker.
    seed("portal_answer", "create", std::string("\x02\x05", 2) + created);
    seed("portal_answer", "attach-folder", std::string("\x03\x01", 2) + created);
    // The same handler as the seed before, but with the answer that brings a wrapped key, a mode
    // and a salt.
    seed("portal_answer", "attach-folder-encrypted", std::string("\x03\x01", 2) + encrypted);
    seed("portal_answer", "attach-encrypted", std::string("\x04\x01", 2) + created);
    // Two bytes are the least the portal_answer target accepts, so this reaches the login handler
    // with an empty body.
    seed("portal_answer", "empty", std::string("\x00\x01", 2));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_make_cloud_seeds <fuzz/corpus>\n");
        return 2;
    }
    // Must be set before the first seed call, which builds its path from it. The folder itself has
    // to exist, as seed makes only the target's folder below it. A second run overwrites the files
    // of the same names.
    fuzz::seedCorpus() = argv[1];
    // The first byte picks the reader, the second a map's chunk count.
    seed("cloud_reply", "listing", std::string("\x00\x00", 2) + reply([](TLVOutputStream& t) {
             std::unique_ptr<TLVOutputStream> list(t.writeTagStream(kTagNameList, true));
             for (int i = 0; i < 2; ++i) {
                 std::unique_ptr<TLVOutputStream> e(list->writeTagStream(kTagData, false));
                 e->writeTag(kTagPath, "share/dir");
                 e->writeTag(kTagName, "f" + std::to_string(i));
                 e->writeTag(kTagMetadataMd5, "0123456789abcdef0123456789abcdef");
                 e->writeTag(kTagMetadataText, "Uid=0\nSize=5\nType=file\n");
                 // Each entry is closed before the next one opens, and the list before reply
                 // closes the outer element, so the elements nest properly.
                 e->close();
             }
             list->close();
         }));
    seed("cloud_reply", "missing", std::string("\x01\x0a", 2) + reply([](TLVOutputStream& t) {
             TLVOutputStream::writeInt(0, &t);
             TLVOutputStream::writeShort(2, &t);
             TLVOutputStream::writeInt(5, &t);
             TLVOutputStream::writeShort(5, &t);
         }));
    seed("cloud_reply", "snapshot", std::string("\x02\x00", 2) + reply([](TLVOutputStream& t) {
             t.writeTag(kTagSnapshotId, "1700000000000");
         }));
    seed("cloud_reply", "snapshots", std::string("\x03\x00", 2) + reply([](TLVOutputStream& t) {
             t.writeTag(kTagSnapshotId, "1700000000000");
             t.writeTag(kTagSnapshotId, "1700000000001");
         }));
    seed("cloud_reply", "metadata", std::string("\x04\x00", 2) + reply([](TLVOutputStream& t) {
             // Key and value are separate tags, so each key has to be followed by its own value.
             t.writeTag(kTagMetadataKey, "Size");
             t.writeTag(kTagMetadataValue, "5");
             t.writeTag(kTagMetadataKey, kMapFileNameKey);
             t.writeTag(kTagMetadataValue, "aa,bb");
         }));
    seed("cloud_reply", "folder", std::string("\x05\x00", 2) + reply([](TLVOutputStream& t) {
             TLVOutputStream::writeInt(7, &t);
         }));
    // The error block in place of the first segment length.
    std::string text;
    {
        StringOutputStream out(text);
        TLVOutputStream tlv(kTagErrorText, 1, &out, false);
        put(tlv, "Folder gone");
        tlv.close();
    }
    // The block is two bytes, 0x03e9 or 1001, and then the error text as an element of its own.
    std::string block = std::string("\x03\xe9", 2) + text;
    // The block's size goes in as two bytes, high byte first: a size of 300 would be 0x01 0x2c.
    std::string error = std::string("\x06\x00", 2) + std::string("\x00\xff\xff", 3) +
                        static_cast<char>(block.size() >> 8) + static_cast<char>(block.size() & 0xff) +
                        block + std::string(2, '\0');
    seed("cloud_reply", "error", error);

    // 0 to 3 covers each combination of the two switches that chunkPayload takes from the mode's
    // low bits.
    for (int mode = 0; mode < 4; ++mode) {
        seed("chunk_reply", "mode" + std::to_string(mode),
             chunkPayload(mode, "a chunk of text, a chunk of text, a chunk of text"));
    }
    // "share2" starts with the letters of "share" without lying below it, so a bare prefix match
    // would mix the two.
    seed("cloud_cache_rows", "rows", row("", "share", "m1") + row("share", "a", "m2") +
                                         row("share/dir", "b", "m3") + row("share2", "c", "m4"));
    // Twelve zero bytes are one row with NULL in every column. The next row's path holds "%", a
    // wildcard in SQL LIKE patterns, and its empty MD5 is a text of length 0, not a NULL.
    seed("cloud_cache_rows", "nulls", std::string(12, '\0') + row("sh%", "x", ""));
    replySeeds();
    return 0;
}
