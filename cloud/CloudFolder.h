#pragma once

#include <openssl/aes.h>

#include <cstdint>

#include "cloud/ChunkFormat.h"

// The attached cloud folder: its portal id, whether chunk payloads are
// compressed and encrypted, the 32-byte folder key and its AES-256 key
// schedules (the objects the encryption streams take). A plain value, copied
// member by member into every cloud call, so a later init or term of the
// module's own instance never changes a running call.
//
// One thread at a time per instance.
class CloudFolder {
public:
    CloudFolder();

    // With encrypt, keeps the 32 key bytes and builds both schedules; without
    // it the key is all zero (ids are still keyed with it) and the schedules
    // are left as they are. Throws Exception when encrypt comes without a key.
    void init(int folderID, bool compress, bool encrypt, const char* key);
    // Uninitialised again; every other field keeps its value.
    void term() { mInitialized = false; }

    bool isInitialized() const { return mInitialized; }
    int getFolderID() const { return mFolderID; }
    bool shouldCompress() const { return mCompress; }
    // The key chunk ids and map names are keyed with, encrypted or not.
    const char* getShareKey() const { return mKey; }
    // The schedules of an encrypting folder; null otherwise.
    aes_key_st* getAesEncryptKey() { return mEncrypt ? &mEncryptKey : nullptr; }
    aes_key_st* getAesDecryptKey() { return mEncrypt ? &mDecryptKey : nullptr; }

private:
    int32_t mFolderID = 0;
    bool mCompress = false;
    bool mEncrypt = false;
    char mKey[ChunkFormat::kFolderKeySize];
    aes_key_st mEncryptKey;
    aes_key_st mDecryptKey;
    bool mInitialized = false;
};
