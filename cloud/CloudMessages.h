#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFile.h"

class OutputStream;
class TLVInputStream;

// One writer per request of the cloud file system and one reader per reply.
// A writer writes the whole request element (its tag is the message type)
// into the request stream and closes it; a reader reads the fields of a
// reply element that the caller has opened (which throws the portal's error
// reply). Readers check every count against what the request asked for
// before they size anything by it. Plain functions, any thread.
namespace CloudMessages {

// The longest field of a listing entry read; a longer one fails the
// listing, since a compressed listing could inflate one field without bound.
const size_t kMaxListingField = 1 << 20;

// One entry of a Delete files List: directory path and name.
typedef std::pair<std::string, std::string> PathName;

// The path rule of listings: one leading and one trailing '/' go, "/" is "".
std::string removeDirSeperator(std::string& path);

void writeBlockPut(OutputStream* out, int seq, int folderId, int transactionId,
                   const std::string& chunkId, const std::string& payload);
void writeBlockGet(OutputStream* out, int seq, int folderId, int blockType,
                   const std::string& name);
void writeStartFileTransaction(OutputStream* out, int seq, int folderId, const std::string& path,
                               const std::string& name, const std::string& metadata);
// records: the map's 23-byte records in map order.
void writeGetMissingChunks(OutputStream* out, int seq, int folderId, int transactionId,
                           int mapIndex, const std::string& mapName, const std::string& records);
void writeCommitFileTransaction(OutputStream* out, int seq, int folderId, int transactionId);
void writeStartSnapshot(OutputStream* out, int seq, int folderId);
void writeEndSnapshot(OutputStream* out, int seq, int folderId, const std::string& rc,
                      const std::string& msg);
void writeGetCurrentSnapshot(OutputStream* out, int seq, int folderId);
void writeDeleteFile(OutputStream* out, int seq, int folderId, const std::string& path,
                     const std::string& name);
void writeGetMetadata(OutputStream* out, int seq, int folderId, const std::string& path,
                      const std::string& name, const std::string& snapshot);
void writeSetFolder(OutputStream* out, int seq, const std::string& folderName);
void writeListSnapshots(OutputStream* out, int seq, int folderId);
void writeGZipFullList(OutputStream* out, int seq, int folderId, std::vector<std::string> paths,
                       std::vector<std::string> names, const std::string& snapshot,
                       bool recursive);
void writeGZipList(OutputStream* out, int seq, int folderId, std::string path,
                   const std::string& snapshot, bool recursive);
void writeDeleteFilesList(OutputStream* out, int seq, int folderId, bool directories,
                          const std::vector<PathName>& entries);

// Start File Transaction: the transaction id.
int readTransactionId(TLVInputStream& reply);
// Get Missing Chunks: appends each missing index in map order, whatever
// the order of the runs; a run outside the chunkCount chunks of the map, or
// two runs that overlap, throw IOException.
void readMissingChunks(TLVInputStream& reply, int chunkCount, std::vector<int>& missing);
// Start Snapshot and Get Current Snapshot.
std::string readSnapshotId(TLVInputStream& reply);
// The longest snapshot id: a time in milliseconds, within 64 bits.
const size_t kMaxSnapshotIdDigits = 19;
// A snapshot id as the portal lists it: decimal digits, or "current".
bool isSnapshotId(const std::string& id);
// List Snapshots: appends every id; an element that is no snapshot id
// throws IOException.
void readSnapshotIds(TLVInputStream& reply, std::vector<std::string>& ids);
// Get Metadata: appends the key and value pairs.
void readMetadataPairs(TLVInputStream& reply, std::vector<std::pair<std::string, std::string>>& pairs);
// Set Folder.
unsigned readFolderId(TLVInputStream& reply);
// A listing entry (element 204) into entry; metadata parsed into info. A
// field longer than kMaxListingField throws IOException.
void readListingEntry(TLVInputStream& entryStream, CloudFile& entry);
// The next entry of a listing's decompressed list element into entry; false
// at the end of the entries, once the rest of the gzip member has checked
// (its trailer vouches for every entry read; a bad one throws).
bool nextListingEntry(TLVInputStream& list, CloudFile& entry);

}  // namespace CloudMessages
