#include "cloud/CacheSendPipeline.h"

#include <algorithm>
#include <system_error>

#include "cloud/CloudCache.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/LocalFS.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"

namespace {

const int kMaxTransactionRetries = 3;
// The cache marks of sent files are written in transactions of this many
// files or this age.
const int kCacheBatchRows = 4096;
const unsigned kCacheBatchMs = 1000;
// How many files' commit replies may be outstanding at once, at first.
const size_t kCommitsInFlight = 8;
// How many files' Start File Transactions may go out ahead of the file
// being sent, that one included, at first; small files among them go on to
// their next steps while replies come, so a wait serves many files.
const size_t kStartsAhead = 16;
// A wait for a reply means the files ahead did not cover the round trip
// (however near the portal): the files ahead and the commits in flight
// double, up to kMaxAhead files (a small file holds at most 64 KiB while
// ahead), so that one round trip serves more files, the waits and wake-ups
// per file stay few, and the portal works on requests while the next ones
// are made.
const size_t kMaxAhead = 256;

bool isStop(int rc) {
    return rc == RS_SYNC_CANCELLED || rc == RS_SYNC_PAUSED || rc == RS_SYNC_TIMED_OUT;
}

bool isContent(const CloudFile& entry) {
    return entry.info.type == FSUtils::FT_FILE || entry.info.type == FSUtils::FT_SYMLINK;
}

}  // namespace

CacheSendPipeline::CacheSendPipeline(CloudTransaction& run, CloudCache* cache, CloudFolder* folder,
                                     FileSync* fileSync, SyncProgCallback* prog,
                                     const std::string& snapshotId, int* skipped, int* failed)
    : mRun(run),
      mCache(cache),
      mFolder(folder),
      mFileSync(fileSync),
      mFs(fileSync->getCloudFS()),
      mProg(prog),
      mSnapshotId(snapshotId),
      mSkipped(skipped),
      mFailed(failed),
      mChanged(cache->listUpdatedFile(snapshotId)),
      mBatch(cache, kCacheBatchRows, kCacheBatchMs),
      mEndSmallReads{fileSync},
      mStartsAhead(kStartsAhead),
      mCommitsInFlight(kCommitsInFlight) {}

int CacheSendPipeline::run() {
    takeNextFiles();
    int status = 0;
    while (!mAhead.empty() || !mInFlight.empty()) {
        const bool commitsDue = mAhead.empty() || mInFlight.size() >= mCommitsInFlight;
        if (!(commitsDue ? readOldestReply(status) : sendFirst(status))) return status;
    }
    return end();
}

// Taking the next files

// The next file to send: one to send again first, else the cache's next.
// False when none is left.
bool CacheSendPipeline::takeNextFile() {
    CloudFile* entry = nullptr;
    int retries = 0;
    CloudFile retried;
    if (!mAgain.empty()) {
        retried = std::move(mAgain.front().first);
        retries = mAgain.front().second;
        mAgain.pop_front();
        entry = &retried;
    } else if (!mListed) {
        try {
            entry = mChanged->next();
        } catch (const Exception& e) {
            DlogFunc(1, "sendCacheFilesToCloud: %s", e.details().c_str());
            if (mFailure.empty())
                mFailure = "Not every changed file was sent: " + std::string(e.what());
        }
        mListed = entry == nullptr;
    }
    if (entry == nullptr) return false;
    std::string share, rel;
    CloudTransaction::splitEntry(*entry, share, rel);
    LocalFSMapVal* record = mRun.getLocalFSByCloudName(share);
    if (record == nullptr) {
        // Left changed in the cache, for a later backup.
        DlogFunc(1, "Failed to find a local share %s", share.c_str());
        return true;
    }
    mAhead.push_back(Ahead{mNextId++, *entry, std::move(rel), record, retries, SentCommit(),
                           nullptr, false, nullptr});
    return true;
}

void CacheSendPipeline::takeNextFiles() {
    while (mAhead.size() < mStartsAhead && takeNextFile()) {
    }
}

// The file of id; null when it left the files ahead.
CacheSendPipeline::Ahead* CacheSendPipeline::aheadOf(unsigned long long id) {
    if (mAhead.empty() || id < mAhead.front().id || id - mAhead.front().id >= mAhead.size())
        return nullptr;
    return &mAhead[static_cast<size_t>(id - mAhead.front().id)];
}

// The first file's turn

// False when the run ends, with status.
bool CacheSendPipeline::sendFirst(int& status) {
    Ahead& current = mAhead.front();
    FileSyncStatistics statistics;
    Turn turn;
    try {
        turn = uploadFirst(current, statistics, status);
    } catch (const IOException& e) {
        turn = afterLostLink(current, statistics, e, status);
    } catch (const MsgException& e) {
        turn = afterRefusal(current, statistics, e);
    } catch (const Exception& e) {
        turn = afterFailure(current, statistics, e);
    } catch (const std::system_error&) {
        afterLockingFailure(current, statistics);
        throw;
    }
    if (turn == Turn::End) return false;
    if (turn == Turn::Done) {
        mAhead.pop_front();
        takeNextFiles();
    }
    return true;
}

// The first file, once no stop is asked for and the files ahead took their
// steps: its commit sent (it joins those in flight), or its end told.
CacheSendPipeline::Turn CacheSendPipeline::uploadFirst(Ahead& current,
                                                       FileSyncStatistics& statistics,
                                                       int& status) {
    const CloudFile& entry = current.entry;
    const bool isFile = isContent(entry);
    status = mProg->getSyncStatus();
    if (status != 0) {
        SYNC_TRACE("Backup has been stopped");
        readAllCommits();
        dropStarts();
        return Turn::End;
    }
    sendStartsAhead();
    stepFilesAhead();
    FileSync::PendingCommit pending;
    int rc = upload(current, statistics, pending);
    // Its start is read, whatever the upload's end.
    current.start = SentCommit();
    if (pending.sent.seq >= 0) {
        mInFlight.push_back(InFlight{pending, entry, statistics, isFile, current.retries});
        return Turn::Done;
    }
    if (pending.changed && !current.asRead && !entry.stored &&
        entry.info.type == FSUtils::FT_FILE) {
        // Written to while read, and no version of it stored: read once
        // more, and stored as read rather than left with none.
        DlogFunc(4, "File %s changed while read and has no stored version: stored as read",
                 entry.name.c_str());
        current.asRead = true;
        current.loadTried = true;
        return Turn::Stay;
    }
    // Ends without a commit are told in order too.
    readAllCommits();
    ended(entry, isFile, rc, statistics.getErrMsg(), statistics);
    if (isStop(rc)) {
        SYNC_TRACE("The backup has been stopped");
        dropStarts();
        status = rc;
        return Turn::End;
    }
    if (rc == RS_SYNC_SKIPPED && isFile) ++*mSkipped;
    return Turn::Done;
}

// A small file in steps, any other whole; its commit is left in flight.
int CacheSendPipeline::upload(Ahead& current, FileSyncStatistics& statistics,
                              FileSync::PendingCommit& pending) {
    if (!current.error && !current.small) stepSmall(current, true);
    if (current.error || current.small) return sendSmall(current, statistics, pending);
    return mFileSync->UploadFileUncommitted(*mFolder, current.rel, &current.entry,
                                            current.record->shareFS, mProg, statistics, pending,
                                            current.asRead ? nullptr : &current.start,
                                            current.asRead);
}

// The same file once the link is back; else the run ends.
CacheSendPipeline::Turn CacheSendPipeline::afterLostLink(Ahead& current,
                                                         FileSyncStatistics& statistics,
                                                         const IOException& e, int& status) {
    const CloudFile& entry = current.entry;
    const bool isFile = isContent(entry);
    DlogFunc(4, "Disconnected while uploading file %s", entry.name.c_str());
    status = 0;
    if (waitForLinkAgain(status)) {
        DlogFunc(4, "Portal connection established, retrying file %s upload", entry.name.c_str());
        return Turn::Stay;
    }
    endFilesToSendAgain(status);
    if (status != 0) {
        SYNC_TRACE("Backup has been stopped, while connection to portal lost");
        ended(entry, isFile, status, "", statistics);
        return Turn::End;
    }
    ended(entry, isFile, RS_SYNC_FAILED, lostWhy(), statistics);
    DlogFunc(1, "Upload file %s failed with IOException %s", entry.name.c_str(),
             e.details().c_str());
    throw IOException(mRefusal.empty() ? "Failed to upload file" : mRefusal, e);
}

// A code below 1000 ends the run; an invalid transaction id sends the file
// again, a few times; any other fails the file.
CacheSendPipeline::Turn CacheSendPipeline::afterRefusal(Ahead& current,
                                                        FileSyncStatistics& statistics,
                                                        const MsgException& e) {
    const CloudFile& entry = current.entry;
    const bool isFile = isContent(entry);
    current.start = SentCommit();
    if (mRun.mSentLines.take())
        DlogFunc(1, "Upload file %s failed with MsgException %s", entry.name.c_str(),
                 e.details().c_str());
    int tag = e.getMsgErrorTagID();
    if (cloudproto::isPermanentError(tag)) {
        ended(entry, isFile, RS_SYNC_FAILED, e.details(), statistics);
        mAhead.pop_front();
        readCommitsAfterRefusal();
        throw MsgException(e);
    }
    if (tag == 1001 && current.retries < kMaxTransactionRetries) {
        ++current.retries;
        DlogFunc(4, "Invalid transaction id, retrying file %s upload", entry.name.c_str());
        return Turn::Stay;
    }
    failedFile(entry, isFile, e.details(), statistics);
    return Turn::Done;
}

CacheSendPipeline::Turn CacheSendPipeline::afterFailure(Ahead& current,
                                                        FileSyncStatistics& statistics,
                                                        const Exception& e) {
    const CloudFile& entry = current.entry;
    const bool isFile = isContent(entry);
    current.start = SentCommit();
    if (mRun.mSentLines.take())
        DlogFunc(1, "Upload file %s failed with exception %s", entry.name.c_str(),
                 e.details().c_str());
    failedFile(entry, isFile, e.details(), statistics);
    return Turn::Done;
}

// The file fails and the starts ahead are read; the caller passes it on.
void CacheSendPipeline::afterLockingFailure(Ahead& current, FileSyncStatistics& statistics) {
    current.start = SentCommit();
    ended(current.entry, isContent(current.entry), RS_SYNC_FAILED,
          "Internal error - locking problem", statistics);
    mAhead.pop_front();
    dropStarts();
}

// The files ahead of it

// Sends the starts not yet sent (all of them after a lost link). Only the
// first file's failure is its own: a later file whose start can't go now
// meets the failure when its turn comes.
void CacheSendPipeline::sendStartsAhead() {
    if (mAhead.empty()) return;
    // A small file past its start has its transaction already; one whose
    // step failed meets that in its turn.
    Ahead& first = mAhead.front();
    if (first.start.seq < 0 && !first.error && !(first.small && first.small->queried) &&
        !first.asRead)
        first.start = mFileSync->sendStart(*mFolder, first.entry);
    mToStart = std::max(mToStart, first.id + 1);
    for (Ahead* a = aheadOf(mToStart); a != nullptr; a = aheadOf(++mToStart)) {
        if (a->start.seq >= 0 || a->error || (a->small && a->small->queried) || a->asRead) continue;
        try {
            a->start = mFileSync->sendStart(*mFolder, a->entry);
        } catch (const Exception&) {
            break;
        }
    }
}

// The files behind the first that joined since are read (named whole
// while their starts are answered); those whose awaited replies came take
// their next steps.
void CacheSendPipeline::stepFilesAhead() {
    if (mAhead.empty()) return;
    mToRead = std::max(mToRead, mAhead.front().id + 1);
    for (Ahead* a = aheadOf(mToRead); a != nullptr && mToRead < mToStart; a = aheadOf(++mToRead))
        stepFileAhead(*a, false);
    unsigned long long events = mFs->ReplyEvents();
    if (events == mRepliesLooked) return;
    mRepliesLooked = events;
    while (!mAwaitedAhead.empty() && mFs->IsReplyReady(mAwaitedAhead.front().sent)) {
        Awaited w = mAwaitedAhead.front();
        mAwaitedAhead.pop_front();
        Ahead* a = aheadOf(w.id);
        // Gone, the first (its turn takes it), or past that step already.
        if (a == nullptr || a == &mAhead.front() || !a->small) continue;
        const SentCommit& now = !a->small->queried ? a->start : a->small->query;
        if (now.seq != w.sent.seq || now.link != w.sent.link) continue;
        stepFileAhead(*a, true);
    }
}

// A file behind the first takes the steps whose replies are in; a failure
// waits for the file's turn. The reply it waits for next, if any, is noted.
void CacheSendPipeline::stepFileAhead(Ahead& a, bool replies) {
    if (a.error) return;
    try {
        while (stepSmall(a, false, replies)) {
        }
    } catch (...) {
        a.error = std::current_exception();
        return;
    }
    if (!a.small) return;
    const SentCommit& next = !a.small->queried ? a.start
                             : !a.small->put   ? a.small->query
                                               : SentCommit();
    if (next.seq >= 0) mAwaitedAhead.push_back(Awaited{a.id, next});
}

// Runs wait, which reads the reply of sent; a reply not in yet widens the
// window.
template <typename Wait>
void CacheSendPipeline::awaited(const SentCommit& sent, Wait&& wait) {
    if (!mRun.mWindowGrows || mStartsAhead >= kMaxAhead || mFs->IsReplyReady(sent)) {
        wait();
        return;
    }
    wait();
    mStartsAhead = std::min(mStartsAhead * 2, kMaxAhead);
    mCommitsInFlight = std::min(mCommitsInFlight * 2, kMaxAhead);
}

// A small file's next step, when it needs no wait (any step when wait);
// without replies, none that reads a reply. False when there is none to
// take.
bool CacheSendPipeline::stepSmall(Ahead& a, bool wait, bool replies) {
    if (!a.small) {
        if (a.loadTried || a.start.seq < 0) return false;
        a.loadTried = true;
        std::unique_ptr<FileSync::SmallFile> small(new FileSync::SmallFile);
        try {
            if (!mFileSync->loadSmall(*mFolder, a.rel, a.entry, a.record->shareFS, *small))
                return false;
        } catch (const std::exception& e) {
            // The whole upload meets it again in the file's turn and says why.
            DlogFunc(4, "Reading %s ahead failed: %s", a.entry.name.c_str(), e.what());
            return false;
        }
        a.small = std::move(small);
        return true;
    }
    FileSync::SmallFile& s = *a.small;
    if (!s.queried) {
        if (!wait && (!replies || !mFs->IsReplyReady(a.start))) return false;
        SentCommit start = a.start;
        a.start = SentCommit();
        auto query = [&] { mFileSync->querySmall(*mFolder, start, s); };
        if (wait) awaited(start, query);
        else query();
        return true;
    }
    if (!s.put) {
        if (!wait && (!replies || !mFs->IsReplyReady(s.query))) return false;
        auto put = [&] { mFileSync->putSmall(*mFolder, s); };
        if (wait) awaited(s.query, put);
        else put();
        return true;
    }
    return false;
}

// The first file sent in steps: its commit is sent, or the status that
// ended it without one.
int CacheSendPipeline::sendSmall(Ahead& a, FileSyncStatistics& statistics,
                                 FileSync::PendingCommit& pending) {
    try {
        if (a.error) std::rethrow_exception(a.error);
        while (stepSmall(a, true)) {
        }
        int rc = mFileSync->commitSmall(*mFolder, *a.small, mProg, pending);
        statistics = a.small->statistics;
        a.small.reset();
        return rc;
    } catch (...) {
        forgetSteps(a);
        a.loadTried = true;  // its next try is a whole upload
        throw;
    }
}

// A file's steps taken ahead are forgotten, the replies of its small
// steps still to come read: its next try starts from its start.
void CacheSendPipeline::forgetSteps(Ahead& a) {
    a.start = SentCommit();
    if (a.small) mFileSync->dropSmall(*a.small);
    a.small.reset();
    a.loadTried = false;
    a.error = nullptr;
}

// Reads the replies of the starts in flight: a stop or an end leaves
// their transactions open, as a skipped file does.
void CacheSendPipeline::dropStarts() {
    for (Ahead& a : mAhead) {
        if (a.start.seq >= 0) mFileSync->dropStart(a.start);
        forgetSteps(a);
    }
    mAwaitedAhead.clear();
}

// The commit replies, in the order sent

// The oldest commit reply read, or the link back after it was lost; false
// when the run ends, with status.
bool CacheSendPipeline::readOldestReply(int& status) {
    try {
        readOldestCommit();
    } catch (const IOException& e) {
        DlogFunc(4, "Disconnected while files were in flight");
        status = 0;
        if (!waitForLinkAgain(status)) {
            endFilesToSendAgain(status);
            if (status != 0) return false;
            throw IOException(mRefusal.empty() ? "Failed to upload file" : mRefusal, e);
        }
    }
    takeNextFiles();
    return true;
}

// Reads the oldest commit reply and ends its file. A lost link throws
// IOException with the file still in flight; a permanent refusal throws
// once every other reply in flight is read.
void CacheSendPipeline::readOldestCommit() {
    InFlight& f = mInFlight.front();
    try {
        awaited(f.pending.sent,
                [&] { mFileSync->commitEnded(f.pending, &f.entry, mProg, mCache); });
        stored(f);
    } catch (const IOException&) {
        throw;
    } catch (const CloudCache::MarkFailed& e) {
        if (mRun.mSentLines.take())
            DlogFunc(1, "Sent file %s is not marked: %s", f.entry.name.c_str(),
                     e.details().c_str());
        stored(f);
        if (mFailure.empty()) mFailure = e.what();
    } catch (const MsgException& e) {
        commitRefused(f, e);
    } catch (const Exception& e) {
        commitFailed(f, e);
    }
    mInFlight.pop_front();
}

// The oldest file in flight is in the cloud: it ends well.
void CacheSendPipeline::stored(InFlight& f) {
    if (f.entry.path.empty()) mRun.mSentShares.insert(f.entry.name);
    if (f.pending.torn && f.isFile) mRun.noteStoredWhileWritten(f.entry);
    ended(f.entry, f.isFile, RS_SYNC_RUNNING, f.statistics.getErrMsg(), f.statistics);
}

// The oldest file's commit refused: a code below 1000 ends the run, once
// the other replies are read; an invalid transaction id sends the file
// again, a few times; any other fails the file.
void CacheSendPipeline::commitRefused(InFlight& f, const MsgException& e) {
    if (mRun.mSentLines.take())
        DlogFunc(1, "Commit of file %s failed with MsgException %s", f.entry.name.c_str(),
                 e.details().c_str());
    int tag = e.getMsgErrorTagID();
    if (cloudproto::isPermanentError(tag)) {
        ended(f.entry, f.isFile, RS_SYNC_FAILED, e.details(), f.statistics);
        mInFlight.pop_front();
        readCommitsAfterRefusal();
        throw MsgException(e);
    }
    if (tag == 1001 && f.retries < kMaxTransactionRetries) {
        DlogFunc(4, "Invalid transaction id, retrying file %s upload", f.entry.name.c_str());
        mAgain.emplace_back(f.entry, f.retries + 1);
    } else {
        failedFile(f.entry, f.isFile, e.details(), f.statistics);
    }
}

void CacheSendPipeline::commitFailed(InFlight& f, const Exception& e) {
    if (mRun.mSentLines.take())
        DlogFunc(1, "Commit of file %s failed with exception %s", f.entry.name.c_str(),
                 e.details().c_str());
    failedFile(f.entry, f.isFile, e.details(), f.statistics);
}

void CacheSendPipeline::readAllCommits() {
    while (!mInFlight.empty()) readOldestCommit();
}

// The others' commit replies after a permanent refusal: what the portal
// stored is marked.
void CacheSendPipeline::readCommitsAfterRefusal() {
    try {
        readAllCommits();
    } catch (const Exception& other) {
        DlogFunc(1, "After a permanent failure: %s", other.details().c_str());
    }
    dropStarts();
}

// A lost link

// The files in flight go again (their commits may or may not have reached
// the portal; a second commit is harmless), and the starts sent ahead go
// again on the new link. True once the link is back; status: a stop asked
// for meanwhile; mRefusal: why the portal refused the link, which ended
// the wait.
bool CacheSendPipeline::waitForLinkAgain(int& status) {
    for (InFlight& f : mInFlight) {
        mProg->eraseTransferred(f.pending.reported);
        mAgain.emplace_back(f.entry, f.retries);
    }
    mInFlight.clear();
    for (Ahead& a : mAhead) forgetSteps(a);
    mAwaitedAhead.clear();
    mToStart = mToRead = 0;
    return mRun.waitForConnection(mProg, status, &mRefusal);
}

// The files that were to go again, when the link stays lost.
void CacheSendPipeline::endFilesToSendAgain(int status) {
    FileSyncStatistics none;
    for (auto& f : mAgain) {
        ended(f.first, isContent(f.first), status != 0 ? status : RS_SYNC_FAILED,
              status != 0 ? "" : lostWhy(), none);
    }
    mAgain.clear();
}

std::string CacheSendPipeline::lostWhy() const {
    return mRefusal.empty() ? std::string("Connection to ZYLOR Portal was lost") : mRefusal;
}

void CacheSendPipeline::ended(const CloudFile& f, bool isFile, int rc, const std::string& why,
                              FileSyncStatistics& statistics) {
    if (isFile) {
        mProg->fileEnded(mSnapshotId, f.name, f.path, mNoTime, static_cast<eRSSyncStatus>(rc), why,
                         statistics);
    }
}

// A file or link that failed is told so and counted.
void CacheSendPipeline::failedFile(const CloudFile& f, bool isFile, const std::string& why,
                                   FileSyncStatistics& statistics) {
    ended(f, isFile, RS_SYNC_FAILED, why, statistics);
    if (isFile) ++*mFailed;
}

// The marks of the last files kept; the first failure of the cache fails it.
int CacheSendPipeline::end() {
    try {
        mBatch.end();
    } catch (const CloudCache::MarkFailed& e) {
        if (mFailure.empty()) mFailure = e.what();
    }
    if (!mFailure.empty()) throw Exception(mFailure);
    return 0;
}
