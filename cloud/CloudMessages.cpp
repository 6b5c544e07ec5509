/*
 * Builds the requests of the cloud file system as TLV elements and takes the replies apart again.
 * A writer opens its message on the caller's stream, puts the fields in a fixed order and closes
 * it. Some fields carry a tag, others go raw and are known by their place alone, so the order of
 * calls within a writer is the wire format. Readers walk a reply forward, either by fixed-width
 * integers or element by element through nextTag, and can't go back. The one state kept between
 * calls is the digest context in md5Of, which belongs to its thread.
 */
#include "cloud/CloudMessages.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cloud/ChunkFormat.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudUtils.h"
#include "cloud/MD5Stream.h"
#include "common/Exception.h"
#include "nas/portal/TLVInputStream.h"
#include "nas/portal/TLVOutputStream.h"

using namespace cloudproto;

namespace CloudMessages {

namespace {

// Puts the bytes into the message with no tag or length of their own, so the receiver must know
// their size or take all that is left.
void writeRaw(TLVOutputStream& msg, const std::string& bytes) {
    msg.write(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::string md5Of(const std::string& data) {
    // One digest context per thread, kept from message to message.
    static thread_local MD5Stream md5;
    // The context still holds the previous message's digest, so init has to come before the first
    // write and close before getMD5. The result is copied out as raw bytes, which the next call on
    // this thread can't change.
    md5.init(nullptr);
    md5.write(const_cast<char*>(data.data()), static_cast<int>(data.size()));
    md5.close();
    return std::string(reinterpret_cast<const char*>(md5.getMD5()), MD5Stream::kDigestSize);
}

void requireSize(const std::string& bytes, size_t size, const char* what) {
    if (bytes.size() != size) throw Exception(std::string("Invalid ") + what + " size");
}

// The next nested element's content when it carries tag; false (nothing
// more to read in step) when it carries another or the reply ended.
bool nextTag(TLVInputStream& reply, int tag, std::string& value,
             size_t limit = std::string::npos) {
    if (reply.eof()) return false;
    std::unique_ptr<InputStream> nested(reply.readMsg(tag, false));
    if (!nested) return false;
    // Cleared only once the tag has matched: after a false return the caller's string still holds
    // what it held before.
    value.clear();
    char piece[1024];
    while (!nested->eof()) {
        int n = nested->read(piece, sizeof(piece));
        // A read that yields nothing ends the field just as eof does, so the loop can't spin on
        // it.
        if (n <= 0) break;
        // value never grows beyond limit, so the subtraction can't wrap. A field of exactly limit
        // bytes passes: with a limit of 20, 20 bytes are taken and 21 throw before the last piece
        // is appended.
        if (static_cast<size_t>(n) > limit - value.size()) {
            throw IOException("Reply field " + std::to_string(tag) + " longer than " +
                              std::to_string(limit) + " bytes");
        }
        value.append(piece, static_cast<size_t>(n));
    }
    return true;
}

// A listing field: "" when the entry holds another element there, as the
// plain reader has it.
std::string listingField(TLVInputStream& entry, int tag) {
    // nextTag leaves the string alone when it returns false, so its result needs no test here: a
    // field that isn't there stays empty.
    std::string value;
    nextTag(entry, tag, value, kMaxListingField);
    return value;
}

}  // namespace

// Changes the caller's string and also returns a copy of it. At most one separator goes from each
// end: "/docs/a/" becomes "docs/a", while "//a" becomes "/a".
std::string removeDirSeperator(std::string& path) {
    if (path == "/") {
        path.clear();
    } else if (!path.empty()) {
        if (path.front() == '/') path.erase(0, 1);
        if (!path.empty() && path.back() == '/') path.pop_back();
    }
    return path;
}

void writeBlockPut(OutputStream* out, int seq, int folderId, int transactionId,
                   const std::string& chunkId, const std::string& payload) {
    // Checked before the message is opened, so a wrong size throws with nothing of this request
    // written. The id goes raw, and its fixed size is what tells the receiver where the payload
    // element begins.
    requireSize(chunkId, ChunkFormat::kIdSize, "chunk id");
    TLVOutputStream msg(kBlockPut, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    TLVOutputStream::writeShort(transactionId, &msg);
    writeRaw(msg, chunkId);
    msg.writeTag(kTagData, payload);
    // The digest covers the payload exactly as it is sent, not the element's tag or the fields
    // before it.
    writeRaw(msg, md5Of(payload));
    msg.close();
}

void writeBlockGet(OutputStream* out, int seq, int folderId, int blockType,
                   const std::string& name) {
    TLVOutputStream msg(kBlockGet, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    TLVOutputStream::writeShort(blockType, &msg);
    // The name goes raw, so it has to stay the last field: it ends where the message ends.
    writeRaw(msg, name);
    msg.close();
}

void writeStartFileTransaction(OutputStream* out, int seq, int folderId, const std::string& path,
                               const std::string& name, const std::string& metadata) {
    TLVOutputStream msg(kStartFileTransaction, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    msg.writeTag(kTagPath, path);
    msg.writeTag(kTagName, name);
    // The metadata is raw like the name of a Block Get and must stay last for the same reason.
    writeRaw(msg, metadata);
    msg.close();
}

void writeGetMissingChunks(OutputStream* out, int seq, int folderId, int transactionId,
                           int mapIndex, const std::string& mapName, const std::string& records) {
    // Only whole records may go out, since a cut one would shift all that follow. With 23-byte
    // records 46 bytes pass as two, 50 leave a remainder of 4 and throw. An empty string passes as
    // no records.
    if (records.size() % ChunkFormat::kRecordSize != 0) {
        throw Exception("Invalid map records size");
    }
    TLVOutputStream msg(kGetMissingChunks, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    TLVOutputStream::writeShort(transactionId, &msg);
    TLVOutputStream::writeShort(mapIndex, &msg);
    msg.writeTag(kTagPath, mapName);
    msg.writeTag(kTagData, records);
    writeRaw(msg, md5Of(records));
    msg.close();
}

void writeCommitFileTransaction(OutputStream* out, int seq, int folderId, int transactionId) {
    TLVOutputStream msg(kCommitFileTransaction, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    TLVOutputStream::writeShort(transactionId, &msg);
    msg.close();
}

namespace {
// The shared body of the requests whose one field is the folder id; the message type alone tells
// them apart.
void writeFolderOnly(OutputStream* out, int seq, int type, int folderId) {
    TLVOutputStream msg(type, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    msg.close();
}
}  // namespace

void writeStartSnapshot(OutputStream* out, int seq, int folderId) {
    writeFolderOnly(out, seq, kStartSnapshot, folderId);
}

void writeEndSnapshot(OutputStream* out, int seq, int folderId, const std::string& rc,
                      const std::string& text) {
    TLVOutputStream msg(kEndSnapshot, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    msg.writeTag(kTagResultCode, rc);
    msg.writeTag(kTagResultMessage, text);
    msg.close();
}

void writeGetCurrentSnapshot(OutputStream* out, int seq, int folderId) {
    writeFolderOnly(out, seq, kGetCurrentSnapshot, folderId);
}

void writeDeleteFile(OutputStream* out, int seq, int folderId, const std::string& path,
                     const std::string& name) {
    TLVOutputStream msg(kDeleteFile, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    msg.writeTag(kTagPath, path);
    msg.writeTag(kTagName, name);
    msg.close();
}

void writeGetMetadata(OutputStream* out, int seq, int folderId, const std::string& path,
                      const std::string& name, const std::string& snapshot) {
    TLVOutputStream msg(kGetMetadata, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    msg.writeTag(kTagPath, path);
    msg.writeTag(kTagName, name);
    msg.writeTag(kTagSnapshotId, snapshot);
    msg.close();
}

void writeSetFolder(OutputStream* out, int seq, const std::string& folderName) {
    TLVOutputStream msg(kSetFolder, seq, out, false);
    msg.writeTag(kTagFolderName, folderName);
    msg.close();
}

void writeListSnapshots(OutputStream* out, int seq, int folderId) {
    writeFolderOnly(out, seq, kListSnapshots, folderId);
}

// Both vectors are taken by value because removeDirSeperator edits its argument in place; the
// caller's lists keep their separators.
void writeGZipFullList(OutputStream* out, int seq, int folderId, std::vector<std::string> paths,
                       std::vector<std::string> names, const std::string& snapshot,
                       bool recursive) {
    TLVOutputStream msg(kGZipFullList, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    {
        // The block ends the path list before the name list is opened: both write through msg, and
        // their bytes must not mix.
        std::unique_ptr<TLVOutputStream> list(msg.writeTagStream(kTagPathList, false));
        for (std::string& path : paths) list->writeTag(kTagPath, removeDirSeperator(path));
        list->close();
    }
    {
        std::unique_ptr<TLVOutputStream> list(msg.writeTagStream(kTagNameList, false));
        for (std::string& name : names) list->writeTag(kTagName, removeDirSeperator(name));
        list->close();
    }
    msg.writeTag(kTagSnapshotId, snapshot);
    TLVOutputStream::writeShort(recursive ? 1 : 0, &msg);
    msg.close();
}

void writeGZipList(OutputStream* out, int seq, int folderId, std::string path,
                   const std::string& snapshot, bool recursive) {
    TLVOutputStream msg(kGZipList, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    // path is this function's own copy, so trimming it in place doesn't reach the caller.
    msg.writeTag(kTagPath, removeDirSeperator(path));
    msg.writeTag(kTagSnapshotId, snapshot);
    TLVOutputStream::writeShort(recursive ? 1 : 0, &msg);
    msg.close();
}

void writeDeleteFilesList(OutputStream* out, int seq, int folderId, bool directories,
                          const std::vector<PathName>& entries) {
    TLVOutputStream msg(kDeleteFilesList, seq, out, false);
    TLVOutputStream::writeInt(folderId, &msg);
    TLVOutputStream::writeShort(directories ? 1 : 0, &msg);
    std::unique_ptr<TLVOutputStream> list(msg.writeTagStream(kTagNameList, true));
    // Paths and names follow one another in a single flat list, and only the order ties a name to
    // the path just before it. Unlike the listing requests, this one sends both strings as given,
    // separators included.
    for (const PathName& entry : entries) {
        list->writeTag(kTagPath, entry.first);
        list->writeTag(kTagName, entry.second);
    }
    // Closing the list ends its gzip member, which ends the message too; the
    // message's own close then adds one more empty segment, as the portal
    // has always received it.
    list->close();
    msg.close();
}

int readTransactionId(TLVInputStream& reply) { return reply.readUnsignedShort(); }

void readMissingChunks(TLVInputStream& reply, int chunkCount, std::vector<int>& missing) {
    // Runs may come in any order but may not overlap, so one reply names
    // each chunk at most once: repeated runs would otherwise grow the list
    // far beyond the map. More runs than chunks must overlap somewhere.
    const unsigned chunks = static_cast<unsigned>(chunkCount);
    std::vector<std::pair<unsigned, unsigned>> runs;
    while (!reply.eof()) {
        unsigned first = reply.readUnsignedInt();
        unsigned count = reply.readUnsignedShort();
        // Testing first on its own keeps chunks - first from wrapping, and no sum is formed that
        // could overflow. In a map of 3 chunks the run 2+2 fails because 2 is more than 3 - 2.
        // Index 3 passes here with a count of 0, index 4 does not even then.
        if (first > chunks || count > chunks - first) {
            throw IOException("Missing chunks outside the map: " + std::to_string(first) + "+" +
                              std::to_string(count) + " of " + std::to_string(chunkCount));
        }
        // An empty run is held to the map's bounds but not kept, so it neither counts towards the
        // number of runs nor overlaps another.
        if (count == 0) continue;
        if (runs.size() == chunks) throw IOException("Missing chunks overlap: more runs than chunks");
        runs.emplace_back(first, count);
    }
    // The upload walks the file forward: the chunks go in map order.
    std::sort(runs.begin(), runs.end());
    // Once sorted by first index, comparing neighbours is enough: if two runs overlap anywhere,
    // some neighbouring pair does too. 0+2 and 2+1 only touch, as 2 is not below 2, while 0+10 and
    // 4+1 overlap, as 4 is below 10. The sums stay within chunks, which was checked on reading.
    for (size_t i = 1; i < runs.size(); ++i) {
        const std::pair<unsigned, unsigned>& before = runs[i - 1];
        if (runs[i].first < before.first + before.second) {
            throw IOException("Missing chunks overlap: " + std::to_string(runs[i].first) + "+" +
                              std::to_string(runs[i].second) + " and " +
                              std::to_string(before.first) + "+" + std::to_string(before.second));
        }
    }
    // The caller's list is touched only after every run has passed, so a refused reply adds
    // nothing to it. What is added is at most chunkCount indexes.
    for (const std::pair<unsigned, unsigned>& run : runs) {
        for (unsigned i = 0; i < run.second; ++i) missing.push_back(static_cast<int>(run.first + i));
    }
}

std::string readSnapshotId(TLVInputStream& reply) { return reply.readTag(kTagSnapshotId, false); }

// Looks at length and digits, not at the number's value. Nineteen digits pass and twenty don't; an
// empty string, a sign or a blank fails.
bool isSnapshotId(const std::string& id) {
    if (id == "current") return true;
    return !id.empty() && id.size() <= kMaxSnapshotIdDigits &&
           id.find_first_not_of("0123456789") == std::string::npos;
}

void readSnapshotIds(TLVInputStream& reply, std::vector<std::string>& ids) {
    // A damaged element ends nothing: read as the list's end, or left out,
    // it would show snapshots the folder holds as gone.
    std::string id;
    for (size_t place = 1; !reply.eof(); ++place) {
        // The loop has already ruled out the reply's end, so false here means another tag. The
        // limit is one byte above the longest id: a 20-digit id is still read and then reported as
        // damaged below, while a longer one throws inside nextTag.
        if (!nextTag(reply, kTagSnapshotId, id, kMaxSnapshotIdDigits + 1))
            throw IOException("Snapshot list reply: element " + std::to_string(place) + " is no snapshot id");
        if (!isSnapshotId(id))
            throw IOException("Snapshot list reply: snapshot id " + std::to_string(place) + " is damaged");
        // Ids read before a damaged one stay in the caller's list when this throws, so a caller
        // that catches must not take the list as complete.
        ids.push_back(id);
    }
}

void readMetadataPairs(TLVInputStream& reply,
                       std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string key, value;
    // Ends at the reply's end or at the first element that is no key. Pairs are kept in reply
    // order and repeated keys are kept too.
    while (nextTag(reply, kTagMetadataKey, key)) {
        if (!nextTag(reply, kTagMetadataValue, value)) {
            throw IOException("Metadata key without a value: " + key);
        }
        pairs.emplace_back(key, value);
    }
}

unsigned readFolderId(TLVInputStream& reply) { return reply.readUnsignedInt(); }

// The fields must be read in the order they stand in the entry. Each string is assigned even when
// its field is missing, so an entry object used again keeps no path, name or digest of the one
// before.
void readListingEntry(TLVInputStream& entryStream, CloudFile& entry) {
    entry.path = listingField(entryStream, kTagPath);
    entry.name = listingField(entryStream, kTagName);
    entry.md5 = listingField(entryStream, kTagMetadataMd5);
    entry.metadata = listingField(entryStream, kTagMetadataText);
    CloudUtils::toStruct(entry.metadata, entry.info);
}

bool nextListingEntry(TLVInputStream& list, CloudFile& entry) {
    if (!list.eof()) {
        std::unique_ptr<InputStream> element(list.readMsg(kTagData, false));
        if (element) {
            // The cast relies on readMsg handing out a TLVInputStream behind the InputStream
            // pointer. The element is released on return, before the next entry is opened.
            readListingEntry(static_cast<TLVInputStream&>(*element), entry);
            return true;
        }
    }
    // Read to the member's end, where the gzip reader checks its trailer.
    InputStream* member = list.getInputStream();
    char piece[4096];
    size_t rest = 0;
    int n;
    while ((n = member->read(piece, sizeof piece)) > 0) {
        rest += static_cast<size_t>(n);
        // Bounds what is inflated after the entries: up to kMaxListingField bytes are read and
        // dropped, more is refused.
        if (rest > kMaxListingField) throw IOException("Listing followed by more data");
    }
    return false;
}

}  // namespace CloudMessages
