/*
 * Streams a list of deleted files or directories to the portal as one request and mirrors the
 * deletions in the local cache. Names are written as they arrive; close() then ends the message,
 * reads the reply and only after that commits the cache. mState moves from OPEN to SENT to
 * ANSWERED and tells abandon(), which the destructor runs, how much is left to finish.
 */
#include "cloud/DeleteFilesTransaction.h"

#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudProtocol.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "nas/portal/SyncDispatcher.h"
#include "nas/portal/TLVOutputStream.h"

namespace {

bool zytpTrace() { return (gDLevel.load() & 0x4000) != 0; }

}  // namespace

// mSeq is taken from mRequest, so mRequest must be declared before it in the class, as members are
// initialised in declaration order.
DeleteFilesTransaction::DeleteFilesTransaction(CloudFolder& folder, CloudFS* client,
                                               CloudCache* cache, bool directories)
    : mRequest(client->createSyncRequest()),
      mCache(cache),
      mClient(client),
      mDirectories(directories),
      mSeq(mRequest->getSeq()) {
    if (zytpTrace()) DlogFunc(4, "REQ START - Delete files List - seq=%d ", mSeq);
    try {
        mMessageStream.reset(new TLVOutputStream(cloudproto::kDeleteFilesList, mSeq,
                                                 mRequest->getOutputStream(), false));
        TLVOutputStream::writeInt(folder.getFolderID(), mMessageStream.get());
        TLVOutputStream::writeShort(directories ? 1 : 0, mMessageStream.get());
        mListStream.reset(mMessageStream->writeTagStream(cloudproto::kTagNameList, true));
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the request has to be given
        // up here.
        abandon(false);
        throw;
    }
}

DeleteFilesTransaction::~DeleteFilesTransaction() { abandon(false); }

void DeleteFilesTransaction::deleteFile(const std::string& path, const std::string& name) {
    mListStream->writeTag(cloudproto::kTagPath, path);
    mListStream->writeTag(cloudproto::kTagName, name);
    // The cache change is made now but committed in close(), once the reply has been read.
    if (mCache != nullptr) mCache->deleteFile(path, name);
}

void DeleteFilesTransaction::send() {
    // Set before the streams are closed: if a close throws, abandon() sees SENT and does not try
    // to send again.
    mState = SENT;
    // Closing the list ends its gzip member and the message; the message's
    // own close adds the one more empty segment the portal expects.
    if (mListStream) mListStream->close();
    if (mMessageStream) mMessageStream->close();
    mRequest->close();
}

int DeleteFilesTransaction::close(SyncProgCallback* progress, int count) {
    send();
    if (zytpTrace()) DlogFunc(4, "REQ END - Delete files List");
    if (zytpTrace()) DlogFunc(4, "RESP START - Delete files List");
    // Read before anything else: the reply is consumed whatever it says.
    mState = ANSWERED;
    // If this throws, the commit below is skipped, and the state already set keeps the destructor
    // from abandoning a reply that was being read.
    mClient->readEmptyReply(mSeq);
    if (mCache != nullptr) mCache->commitTransaction();
    if (progress == nullptr) return 0;
    std::string text = mDirectories ? "Cleaning deleted directories : " +
                                          std::to_string(count) + " directories"
                                    : "Cleaning deleted files : " + std::to_string(count) +
                                          " files";
    // A non-zero status from the callback is passed on to the caller; by now the deletion has been
    // answered and committed.
    int status = progress->updateDeleted(text);
    if (status != 0 && syncTrace()) DlogFunc(4, "DeleteFiles has been stopped");
    return status;
}

// Does nothing once answered. While still open, it first ends the message with the names written
// so far, then reads the reply or tells the client to drop it.
void DeleteFilesTransaction::abandon(bool readReply) {
    if (mState == ANSWERED) return;
    if (mState == OPEN) {
        try {
            send();
        } catch (const Exception& e) {
            DlogFunc(2, "DeleteFilesTransaction: %s", e.what());
            // The request did not go out whole, so no reply is waited for.
            readReply = false;
        }
    }
    mState = ANSWERED;
    if (readReply) {
        try {
            mClient->readEmptyReply(mSeq);
            return;
        } catch (const Exception& e) {
            DlogFunc(2, "DeleteFilesTransaction: reply dropped: %s", e.what());
            return;
        }
    }
    mClient->abandonReply(mSeq);
}
