#pragma once

#include <memory>
#include <string>

#include "cloud/CloudFolder.h"

class CloudCache;
class CloudFS;
class Request;
class SyncProgCallback;
class TLVOutputStream;

// One "Delete files List" request of at most a batch of entries, written to
// the connection as entries are added; the rows go from cache (when set) in
// the cache transaction its caller opened, committed once the portal
// accepted the batch. Made, filled, closed once and deleted by one thread.
class DeleteFilesTransaction {
public:
    // Opens the request at once; directories: the entries are whole shares.
    DeleteFilesTransaction(CloudFolder& folder, CloudFS* client, CloudCache* cache,
                           bool directories);
    // A batch never closed is abandoned without reading its reply.
    ~DeleteFilesTransaction();
    DeleteFilesTransaction(const DeleteFilesTransaction&) = delete;
    DeleteFilesTransaction& operator=(const DeleteFilesTransaction&) = delete;

    void deleteFile(const std::string& path, const std::string& name);
    // Sends the batch, reads the reply (a portal error throws MsgException),
    // commits the cache and reports count: 0 or the stop status.
    int close(SyncProgCallback* progress, int count);
    // A batch that failed: the request is finished and sent, and with
    // readReply its reply is read and dropped; a lost link gives it up.
    void abandon(bool readReply);

private:
    enum State { OPEN, SENT, ANSWERED };

    // Ends the list, the message and the request.
    void send();

    std::unique_ptr<Request> mRequest;
    std::unique_ptr<TLVOutputStream> mMessageStream;
    std::unique_ptr<TLVOutputStream> mListStream;
    CloudCache* mCache;  // borrowed, may be null
    CloudFS* mClient;    // borrowed
    bool mDirectories;
    int mSeq;
    State mState = OPEN;
};
