#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "cloud/CloudCacheBatch.h"
#include "cloud/CloudFile.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/SentCommit.h"
#include "common/TimeDate.h"

class CloudCache;
class CloudFS;
class CloudFolder;
class CloudTransaction;
class Exception;
class IOException;
class LocalFSMapVal;
class MsgException;
class SyncProgCallback;

// The send of one cache's changed files in a backup run, pipelined: the
// starts of the next files go out ahead of the file being sent, small files
// take their steps while replies come, and the commit replies are read in
// the order sent while later files go out. Built and run once by
// CloudTransaction::sendCacheFilesToCloud, on the run's thread.
class CacheSendPipeline {
public:
    CacheSendPipeline(CloudTransaction& run, CloudCache* cache, CloudFolder* folder,
                      FileSync* fileSync, SyncProgCallback* prog, const std::string& snapshotId,
                      int* skipped, int* failed);
    CacheSendPipeline(const CacheSendPipeline&) = delete;
    CacheSendPipeline& operator=(const CacheSendPipeline&) = delete;

    // 0 once every file is through, else the stop status. Throws
    // IOException once the link is lost for good, MsgException for a code
    // below 1000, Exception when the cache failed part-way (its files
    // taken went on); a locking failure (std::system_error) passes.
    int run();

private:
    // A file whose commit is sent and whose reply is still to come.
    struct InFlight {
        FileSync::PendingCommit pending;
        CloudFile entry;
        FileSyncStatistics statistics;
        bool isFile;
        int retries;
    };
    // A file to send, with its share; start is its Start File Transaction
    // once sent ahead (seq -1 before). A small file's later steps may go
    // ahead too (small); a failure of one is kept for the file's turn
    // (error). Files are numbered in the order they join (id).
    struct Ahead {
        unsigned long long id;
        CloudFile entry;
        std::string rel;
        LocalFSMapVal* record;
        int retries;
        SentCommit start;
        std::unique_ptr<FileSync::SmallFile> small;
        bool loadTried = false;
        std::exception_ptr error;
        // Changed while read before and never stored: read once more and
        // stored as read (FileSync::UploadFileUncommitted), its start its own.
        bool asRead = false;
    };
    // A reply a file behind the first waits for.
    struct Awaited {
        unsigned long long id;
        SentCommit sent;
    };
    // Lets go of the folder small files were read from once the files
    // are, before the batch ends.
    struct EndSmallReads {
        FileSync* sync;
        ~EndSmallReads() { sync->endSmallReads(); }
    };
    // What the first file's turn leaves: it is done (the next one's turn),
    // it stays first (sent again), or the run ends.
    enum class Turn { Done, Stay, End };

    // Taking the next files.
    bool takeNextFile();
    void takeNextFiles();
    Ahead* aheadOf(unsigned long long id);

    // The first file's turn.
    bool sendFirst(int& status);
    Turn uploadFirst(Ahead& current, FileSyncStatistics& statistics, int& status);
    int upload(Ahead& current, FileSyncStatistics& statistics, FileSync::PendingCommit& pending);
    Turn afterLostLink(Ahead& current, FileSyncStatistics& statistics, const IOException& e,
                       int& status);
    Turn afterRefusal(Ahead& current, FileSyncStatistics& statistics, const MsgException& e);
    Turn afterFailure(Ahead& current, FileSyncStatistics& statistics, const Exception& e);
    void afterLockingFailure(Ahead& current, FileSyncStatistics& statistics);

    // The files ahead of it: starts, and small files' steps.
    void sendStartsAhead();
    void stepFilesAhead();
    void stepFileAhead(Ahead& a, bool replies);
    bool stepSmall(Ahead& a, bool wait, bool replies = true);
    int sendSmall(Ahead& a, FileSyncStatistics& statistics, FileSync::PendingCommit& pending);
    template <typename Wait>
    void awaited(const SentCommit& sent, Wait&& wait);
    void forgetSteps(Ahead& a);
    void dropStarts();

    // The commit replies, in the order sent.
    bool readOldestReply(int& status);
    void readOldestCommit();
    void stored(InFlight& f);
    void commitRefused(InFlight& f, const MsgException& e);
    void commitFailed(InFlight& f, const Exception& e);
    void readAllCommits();
    void readCommitsAfterRefusal();

    // A lost link.
    bool waitForLinkAgain(int& status);
    void endFilesToSendAgain(int status);
    std::string lostWhy() const;

    void ended(const CloudFile& f, bool isFile, int rc, const std::string& why,
               FileSyncStatistics& statistics);
    void failedFile(const CloudFile& f, bool isFile, const std::string& why,
                    FileSyncStatistics& statistics);
    int end();

    CloudTransaction& mRun;        // whose shares, link and run counters these are
    CloudCache* mCache;            // the cache whose changed files go
    CloudFolder* mFolder;          // the cloud folder they go to
    FileSync* mFileSync;           // sends them
    CloudFS* mFs;                  // mFileSync's, for its replies
    SyncProgCallback* mProg;       // told of each file, asked for a stop
    const std::string& mSnapshotId;  // the run's snapshot, the caller's
    int* mSkipped;                 // the run's count of skipped files
    int* mFailed;                  // the run's count of failed files
    const tDateTime mNoTime{0};    // the time fileEnded is given

    // The cache's changed files, in its order.
    std::unique_ptr<CloudFilesIterator> mChanged;
    // The marks of the files sent, written in batches.
    CloudCacheBatch mBatch;
    // Declared after mBatch and before the files: ends between them.
    EndSmallReads mEndSmallReads;
    // Files whose commit replies are still to come, oldest first; the next
    // files go out meanwhile, so a file costs no round trip of its own for
    // its commit. Replies are read in request order.
    std::deque<InFlight> mInFlight;
    // Files to send again, with their retries: their commits went out on a
    // link that was lost.
    std::deque<std::pair<CloudFile, int>> mAgain;
    // The next files, the first one being sent; their starts go out ahead
    // of them, so a file waits for no start reply of its own.
    std::deque<Ahead> mAhead;
    // The iterator is not asked again once it ended.
    bool mListed = false;
    // The id the next file taken gets.
    unsigned long long mNextId = 0;
    // The files ahead from this one on (by id) have no start sent since
    // the last lost link: each file behind the first is started once, not
    // looked at again at every file's turn.
    unsigned long long mToStart = 0;
    // Likewise, the files ahead from this one on are not read yet.
    unsigned long long mToRead = 0;
    // The replies the files behind the first wait for (a start's or a Get
    // Missing Chunks'), in the order their requests went out, so in the
    // order they come: only those come since the last look are looked at.
    std::deque<Awaited> mAwaitedAhead;
    // The first failure of this cache: the listing ended before its last
    // row (the files taken go on, then this cache fails), or the cache lost
    // marks of files the cloud holds (stored, they end well; the run does
    // not).
    std::string mFailure;
    // How many files may go ahead; doubles at a wait for a reply.
    size_t mStartsAhead;
    // How many commits may be in flight; doubles with mStartsAhead.
    size_t mCommitsInFlight;
    // The link's reply events at the last look at the replies of the files
    // ahead: while none came since, none of theirs can be in.
    unsigned long long mRepliesLooked = ~0ULL;
    // Why the portal refused the link, which ended the wait for it.
    std::string mRefusal;
};
