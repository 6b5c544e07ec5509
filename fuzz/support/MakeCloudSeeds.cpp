// Writes the seed corpora of the cloud targets (cloud_reply,
// cloud_cache_rows) with the project's TLV writer: fuzz_make_cloud_seeds
// <the fuzz/corpus folder>. Run it again when a reader changes.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "cloud/Chunk.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "common/AesStream.h"
#include "common/GzipStream.h"
#include "common/StringOutputStream.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/TLVOutputStream.h"

using namespace cloudproto;

namespace {

using fuzz::seed;

template <class F>
std::string reply(F build) {
    std::string bytes;
    StringOutputStream out(bytes);
    TLVOutputStream tlv(0, 1, &out, false);
    build(tlv);
    tlv.close();
    return bytes;
}

void put(OutputStream& out, const std::string& s) { out.write(const_cast<char*>(s.data()), s.size()); }

// One cache row in the target's format: per column a kind (0 NULL, 1
// number, 2 blob, 3 text) and length byte, then the bytes.
std::string row(const std::string& path, const std::string& name, const std::string& md5) {
    const std::string meta = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=1\nType=file\n";
    std::string cols[12] = {path, name, "1", "file", meta, md5, "", "file", meta, "c" + md5, "", ""};
    std::string out;
    for (int i = 0; i < 12; ++i) {
        if (i == 6 || i == 10) {
            out += static_cast<char>(1 | (25 << 2));  // the number 5
            continue;
        }
        if (i == 11) {
            out += static_cast<char>(0);
            continue;
        }
        std::string v = cols[i].substr(0, 47);
        out += static_cast<char>(3 | (v.size() << 2));
        out += v;
    }
    return out;
}

// A chunk payload as a Block Put carries it, behind the mode byte and the
// chunk's id that the chunk_reply target reads first.
std::string chunkPayload(int mode, const std::string& plain) {
    static const char kKey[33] = "fuzzing-key-of-a-cloud-folder-32";
    CloudFolder folder;
    folder.init(1, (mode & 1) != 0, (mode & 2) != 0, kKey);
    std::string bytes(1, '\x01');
    StringOutputStream out(bytes);
    OutputStream* top = &out;
    EncryptedOutputStream encrypt;
    CompressedOutputStream deflate;
    char iv[17] = "0123456789abcdef";
    if (folder.getAesEncryptKey() != nullptr) {
        encrypt.initializeStream(top, folder.getAesEncryptKey(), iv);
        top = &encrypt;
    }
    if (folder.shouldCompress()) {
        deflate.initializeStream(top);
        top = &deflate;
    }
    top->write(const_cast<char*>(plain.data()), static_cast<int>(plain.size()));
    top->close();
    Chunk chunk(plain.data(), static_cast<int>(plain.size()), folder.getShareKey(), 32);
    return std::string(1, static_cast<char>(mode)) + std::string(chunk.getChunkId(), 20) + bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_make_cloud_seeds <fuzz/corpus>\n");
        return 2;
    }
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
    std::string block = std::string("\x03\xe9", 2) + text;
    std::string error = std::string("\x06\x00", 2) + std::string("\x00\xff\xff", 3) +
                        static_cast<char>(block.size() >> 8) + static_cast<char>(block.size() & 0xff) +
                        block + std::string(2, '\0');
    seed("cloud_reply", "error", error);

    for (int mode = 0; mode < 4; ++mode) {
        seed("chunk_reply", "mode" + std::to_string(mode),
             chunkPayload(mode, "a chunk of text, a chunk of text, a chunk of text"));
    }
    seed("cloud_cache_rows", "rows", row("", "share", "m1") + row("share", "a", "m2") +
                                         row("share/dir", "b", "m3") + row("share2", "c", "m4"));
    seed("cloud_cache_rows", "nulls", std::string(12, '\0') + row("sh%", "x", ""));
    return 0;
}
