/*
 * Holds the settings and key material for one attached folder, zeroed at construction and replaced
 * by init. A failed init changes nothing, because members are assigned only after both schedules
 * are built.
 */
#include "cloud/CloudFolder.h"

#include <cstring>

#include "common/AesKeySchedule.h"
#include "common/Exception.h"

CloudFolder::CloudFolder() {
    memset(mKey, 0, sizeof(mKey));
    memset(&mEncryptKey, 0, sizeof(mEncryptKey));
    memset(&mDecryptKey, 0, sizeof(mDecryptKey));
}

void CloudFolder::init(int folderID, bool compress, bool encrypt, const char* key) {
    if (encrypt) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(key);
        // Built in locals first: a throw below leaves the former key and schedules in place.
        aes_key_st enc, dec;
        if (!key || makeAesEncryptSchedule(bytes, 256, &enc) != 0 ||
            makeAesDecryptSchedule(bytes, 256, &dec) != 0)
            throw Exception("CloudFolder: can't build the key schedules of the folder key");
        memcpy(mKey, key, sizeof(mKey));
        mEncryptKey = enc;
        mDecryptKey = dec;
    } else {
        memset(mKey, 0, sizeof(mKey));
    }
    mFolderID = folderID;
    mCompress = compress;
    mEncrypt = encrypt;
    mInitialized = true;
}
