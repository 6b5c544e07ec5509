#pragma once

// The cloud file-system messages inside synchronous ZYTP requests: message
// types (the tag of the request's element) and the tags of the elements
// nested in requests and replies.
namespace cloudproto {

enum MsgType {
    kBlockPut = 30,
    kBlockGet = 40,
    kStartFileTransaction = 50,
    kGetMissingChunks = 60,
    kCommitFileTransaction = 70,
    kStartSnapshot = 90,
    kEndSnapshot = 100,
    kGetCurrentSnapshot = 110,
    kDeleteFile = 120,
    kGetMetadata = 130,
    kSetFolder = 140,
    kListSnapshots = 150,
    kGZipFullList = 170,
    kGZipList = 180,
    kDeleteFilesList = 190,
};

enum Tag {
    kTagName = 200,
    kTagPath = 201,
    kTagSnapshotId = 202,
    kTagMetadataMd5 = 203,
    kTagData = 204,
    kTagMetadataKey = 205,
    kTagMetadataValue = 206,
    kTagFolderName = 207,
    kTagErrorText = 208,
    kTagMetadataText = 212,
    kTagResultCode = 213,
    kTagResultMessage = 214,
    kTagPathList = 215,
    kTagNameList = 216,
};

// Block Get types.
enum BlockType { kBlockData = 0, kBlockMap = 1 };

// The MD5 that follows element 204 of Block Put and Get Missing Chunks.
const int kDigestSize = 16;

// The metadata key that names a file's maps, separated by ",".
const char* const kMapFileNameKey = "MapFileName";

// Portal error codes below this are permanent. The code travels as 16 bits
// and is taken unsigned here: a code above 32767 is not permanent.
const int kFirstTransientError = 1000;
inline bool isPermanentError(int code) { return (code & 0xFFFF) < kFirstTransientError; }

}  // namespace cloudproto
