// Sending the changed entries of a backup run, cache by cache.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "cloud/CloudCache.h"
#include "cloud/CloudCacheBatch.h"
#include "cloud/CloudFS.h"
#include "cloud/CloudFolder.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudTransaction.h"
#include "cloud/FileSync.h"
#include "cloud/FileSyncStatistics.h"
#include "cloud/LocalFS.h"
#include "cloud/PermanentBackupFailureEx.h"
#include "cloud/SyncProgCallback.h"
#include "common/Clock.h"
#include "common/Dlog.h"
#include "common/EnvNumber.h"
#include "common/Exception.h"
#include "common/TimeDate.h"

namespace {

const int kWaitRounds = 15;
const unsigned kWaitMs = 15000;
// How often a wait for the link asks whether the portal refused it.
const unsigned kRefusalCheckMs = 1000;

// The wait between reconnect checks; tests of the whole daemon, which has
// no clock of theirs, shorten it with ZYLOR_RECONNECT_WAIT_MS (1 to 15000).
unsigned reconnectWaitMs() {
    static const unsigned ms = static_cast<unsigned>(envNumber("ZYLOR_RECONNECT_WAIT_MS", kWaitMs, 1, kWaitMs));
    return ms;
}
const int kMaxTransactionRetries = 3;
// The cache marks of sent files are written in transactions of this many
// files or this age.
const int kCacheBatchRows = 4096;
const unsigned kCacheBatchMs = 1000;

bool isStop(int rc) {
    return rc == RS_SYNC_CANCELLED || rc == RS_SYNC_PAUSED || rc == RS_SYNC_TIMED_OUT;
}

bool isContent(const CloudFile& entry) {
    return entry.info.type == FSUtils::FT_FILE || entry.info.type == FSUtils::FT_SYMLINK;
}

// How many files' commit replies may be outstanding at once, at first.
const size_t kCommitsInFlight = 8;

// A file whose commit is sent and whose reply is still to come.
struct InFlight {
    FileSync::PendingCommit pending;
    CloudFile entry;
    FileSyncStatistics statistics;
    bool isFile;
    int retries;
};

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

// A file to send, with its share; start is its Start File Transaction once
// sent ahead (seq -1 before). A small file's later steps may go ahead too
// (small); a failure of one is kept for the file's turn (error). Files are
// numbered in the order they join (id).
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
    // Changed while read before and never stored: read once more and stored
    // as read (FileSync::UploadFileUncommitted), its start its own.
    bool asRead = false;
};

}  // namespace

void CloudTransaction::splitEntry(const CloudFile& entry, std::string& share, std::string& rel) {
    if (entry.path.empty()) {
        share = entry.name;
        rel.clear();
        return;
    }
    size_t slash = entry.path.find('/');
    share = entry.path.substr(0, slash);
    rel = slash == std::string::npos ? std::string() : entry.path.substr(slash + 1);
    if (!rel.empty()) rel += "/";
    rel += entry.name;
}

void CloudTransaction::noteStoredWhileWritten(const CloudFile& entry) {
    if (mStoredWhileWritten++ == 0) mFirstStoredWhileWritten = entry.getFileFullName();
}

std::string CloudTransaction::whyStoredWhileWritten() const {
    if (mStoredWhileWritten == 0) return "";
    return std::to_string(mStoredWhileWritten) + " files were stored while being written (the first: " +
           mFirstStoredWhileWritten + ")";
}

std::string CloudTransaction::linkRefusal() {
    if (mManagementStatus == nullptr) return "";
    std::string refusal = mManagementStatus->refusal();
    if (!refusal.empty()) DlogFunc(2, "The wait for the portal connection ends: %s", refusal.c_str());
    return refusal;
}

bool CloudTransaction::waitForConnection(SyncProgCallback* prog, int& status, std::string* refusal) {
    status = 0;
    std::string refused;
    for (int round = 0; round < kWaitRounds && refused.empty(); ++round) {
        if (prog != nullptr) {
            status = prog->getSyncStatus();
            if (status != 0) return false;
        }
        DlogFunc(4, "Waiting for portal connection to re-established");
        // A link the portal refused won't come back: the wait ends as soon
        // as that is known, not after its rounds.
        for (unsigned slept = 0; slept < reconnectWaitMs() && (refused = linkRefusal()).empty();) {
            const unsigned slice = std::min(kRefusalCheckMs, reconnectWaitMs() - slept);
            Clock::get().sleepMs(slice);
            slept += slice;
        }
        if (refused.empty() && mManagementStatus != nullptr && mManagementStatus->isConnected()) return true;
    }
    if (refusal != nullptr) *refusal = refused;
    return refused.empty() && mManagementStatus != nullptr && mManagementStatus->isConnected();
}

int CloudTransaction::sendFilesToCloud(CloudFolder* folder, FileSync* fileSync,
                                       SyncProgCallback* prog, const std::string& snapshotId,
                                       int* skipped, int* failed) {
    if (mNoCacheUpdate) return 0;
    FileLogLines::Ending sentLines(mSentLines);
    // Files a rebuilt cache can't vouch for are sent only when they differ.
    int checkStatus = 0;
    try {
        checkStatus = checkRebuiltContent(*folder, fileSync, prog, snapshotId);
    } catch (const IOException&) {
        throw;
    } catch (const Exception&) {
        // A cache that started anew under it says so.
        checkCacheGenerations();
        throw;
    }
    if (checkStatus != 0) return checkStatus;
    SYNC_TRACE("sendFilesToCloud: Send changed files to cloud");
    long long size = 0;
    int count = 0;
    for (auto& entry : mCloudCacheMap) {
        try {
            long long s = 0;
            int c = 0;
            entry.second->getChangedFilesDetails(mTransactionID, s, c);
            size += s;
            count += c;
        } catch (const IOException& e) {
            throw IOException(e.what(), e);
        } catch (const Exception& e) {
            DlogFunc(1, "sendFilesToCloud: failed with exception %s", e.details().c_str());
        }
    }
    // A count that started a cache anew leaves it with nothing to send.
    checkCacheGenerations();
    SYNC_TRACE("sendFilesToCloud: %d files changed with total size of %lld", count, size);
    int rc = prog->updateChanged("Backing up files", count, size);
    if (rc != 0) {
        SYNC_TRACE("sendFilesToCloud: backup has been stopped(1)");
        return rc;
    }
    fileSync->beginRun();
    // A cache that could not be gone through fails the run once the others
    // were: its files left behind are not a success.
    std::string failure;
    for (auto& entry : mCloudCacheMap) {
        SYNC_TRACE("sendFilesToCloud: Send files from cache '%s'", entry.first.c_str());
        try {
            rc = sendCacheFilesToCloud(entry.second, folder, fileSync, prog, snapshotId, skipped,
                                       failed);
        } catch (const IOException& e) {
            throw IOException(e.what(), e);
        } catch (const MsgException& e) {
            if (cloudproto::isPermanentError(e.getMsgErrorTagID())) {
                throw PermanentBackupFailureEx(e.details(), e.getMsgErrorTagID());
            }
            DlogFunc(1, "sendFilesToCloud: failed with MsgException %s", e.details().c_str());
            if (failure.empty()) failure = e.what();
            continue;
        } catch (const Exception& e) {
            DlogFunc(1, "sendFilesToCloud: failed with exception %s", e.details().c_str());
            // A share moved away takes its cache along, which then refuses
            // writes: that, not the cache, is the reason.
            std::string gone = shareGoneFrom(entry.second);
            if (failure.empty()) failure = gone.empty() ? e.what() : gone;
            continue;
        }
        if (rc != 0) {
            SYNC_TRACE("The backup has been stopped");
            return rc;
        }
    }
    // Whatever the caches said, each share gone through is in the snapshot.
    checkSharesStored(*folder, fileSync->getCloudFS(), snapshotId, failure);
    if (!failure.empty()) throw Exception("Backup failed: " + failure);
    checkCacheGenerations();
    return 0;
}

int CloudTransaction::sendCacheFilesToCloud(CloudCache* cache, CloudFolder* folder,
                                            FileSync* fileSync, SyncProgCallback* prog,
                                            const std::string& snapshotId, int* skipped,
                                            int* failed) {
    std::unique_ptr<CloudFilesIterator> changed(cache->listUpdatedFile(snapshotId));
    CloudCacheBatch batch(cache, kCacheBatchRows, kCacheBatchMs);
    // The folder small files were read from is not held past the run's files.
    struct EndSmallReads {
        FileSync* sync;
        ~EndSmallReads() { sync->endSmallReads(); }
    } endSmallReads{fileSync};
    const tDateTime noTime(0);
    // Files whose commit replies are still to come, oldest first; the next
    // files go out meanwhile, so a file costs no round trip of its own for
    // its commit. Replies are read in request order.
    std::deque<InFlight> inFlight;
    // Files to send again: their commits went out on a link that was lost.
    std::deque<std::pair<CloudFile, int>> again;
    // The next files, the first one being sent; their starts go out ahead
    // of them, so a file waits for no start reply of its own.
    std::deque<Ahead> ahead;
    // The iterator is not asked again once it ended.
    bool listed = false;
    unsigned long long nextId = 0;
    // The files ahead from these on (by id) have no start sent, and are not
    // read yet, since the last lost link: each file behind the first is
    // started and read once, not looked at again at every file's turn.
    unsigned long long toStart = 0, toRead = 0;
    // The replies the files behind the first wait for (a start's or a Get
    // Missing Chunks'), in the order their requests went out, so in the
    // order they come: only those come since the last look are looked at.
    struct Awaited {
        unsigned long long id;
        SentCommit sent;
    };
    std::deque<Awaited> awaitedAhead;
    // The file of id; null when it left the files ahead.
    auto aheadOf = [&](unsigned long long id) -> Ahead* {
        if (ahead.empty() || id < ahead.front().id || id - ahead.front().id >= ahead.size()) return nullptr;
        return &ahead[static_cast<size_t>(id - ahead.front().id)];
    };
    // The first failure of this cache: the listing ended before its last
    // row (the files taken go on, then this cache fails), or the cache lost
    // marks of files the cloud holds (stored, they end well; the run does
    // not).
    std::string failure;
    auto next = [&]() -> bool {
        CloudFile* entry = nullptr;
        int retries = 0;
        CloudFile retried;
        if (!again.empty()) {
            retried = std::move(again.front().first);
            retries = again.front().second;
            again.pop_front();
            entry = &retried;
        } else if (!listed) {
            try {
                entry = changed->next();
            } catch (const Exception& e) {
                DlogFunc(1, "sendCacheFilesToCloud: %s", e.details().c_str());
                if (failure.empty()) failure = "Not every changed file was sent: " + std::string(e.what());
            }
            listed = entry == nullptr;
        }
        if (entry == nullptr) return false;
        std::string share, rel;
        splitEntry(*entry, share, rel);
        LocalFSMapVal* record = getLocalFSByCloudName(share);
        if (record == nullptr) {
            // Left changed in the cache, for a later backup.
            DlogFunc(1, "Failed to find a local share %s", share.c_str());
            return true;
        }
        ahead.push_back(Ahead{nextId++, *entry, std::move(rel), record, retries, SentCommit(), nullptr, false, nullptr});
        return true;
    };
    // Sends the starts not yet sent (all of them after a lost link). Only
    // the first file's failure is its own: a later file whose start can't
    // go now meets the failure when its turn comes.
    auto sendStarts = [&]() {
        if (ahead.empty()) return;
        // A small file past its start has its transaction already; one
        // whose step failed meets that in its turn.
        Ahead& first = ahead.front();
        if (first.start.seq < 0 && !first.error && !(first.small && first.small->queried) && !first.asRead)
            first.start = fileSync->sendStart(*folder, first.entry);
        toStart = std::max(toStart, first.id + 1);
        for (Ahead* a = aheadOf(toStart); a != nullptr; a = aheadOf(++toStart)) {
            if (a->start.seq >= 0 || a->error || (a->small && a->small->queried) || a->asRead) continue;
            try {
                a->start = fileSync->sendStart(*folder, a->entry);
            } catch (const Exception&) {
                break;
            }
        }
    };
    // Reads the replies of the starts in flight: a stop or an end leaves
    // their transactions open, as a skipped file does.
    auto forgetSteps = [fileSync](Ahead& a) {
        a.start = SentCommit();
        if (a.small) fileSync->dropSmall(*a.small);
        a.small.reset();
        a.loadTried = false;
        a.error = nullptr;
    };
    auto dropStarts = [&]() {
        for (Ahead& a : ahead) {
            if (a.start.seq >= 0) fileSync->dropStart(a.start);
            forgetSteps(a);
        }
        awaitedAhead.clear();
    };
    CloudFS* fs = fileSync->getCloudFS();
    size_t startsAhead = kStartsAhead;
    size_t commitsInFlight = kCommitsInFlight;
    // Runs wait, which reads the reply of sent; a reply not in yet widens the window.
    auto awaited = [&](const SentCommit& sent, auto&& wait) {
        if (!mWindowGrows || startsAhead >= kMaxAhead || fs->IsReplyReady(sent)) {
            wait();
            return;
        }
        wait();
        startsAhead = std::min(startsAhead * 2, kMaxAhead);
        commitsInFlight = std::min(commitsInFlight * 2, kMaxAhead);
    };
    auto fill = [&]() {
        while (ahead.size() < startsAhead && next()) {
        }
    };
    // A small file's next step, when it needs no wait (any step when wait);
    // without replies, none that reads a reply. False when there is none
    // to take.
    auto stepSmall = [&](Ahead& a, bool wait, bool replies = true) -> bool {
        if (!a.small) {
            if (a.loadTried || a.start.seq < 0) return false;
            a.loadTried = true;
            std::unique_ptr<FileSync::SmallFile> small(new FileSync::SmallFile);
            try {
                if (!fileSync->loadSmall(*folder, a.rel, a.entry, a.record->shareFS, *small)) return false;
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
            if (!wait && (!replies || !fs->IsReplyReady(a.start))) return false;
            SentCommit start = a.start;
            a.start = SentCommit();
            auto query = [&] { fileSync->querySmall(*folder, start, s); };
            if (wait) awaited(start, query);
            else query();
            return true;
        }
        if (!s.put) {
            if (!wait && (!replies || !fs->IsReplyReady(s.query))) return false;
            auto put = [&] { fileSync->putSmall(*folder, s); };
            if (wait) awaited(s.query, put);
            else put();
            return true;
        }
        return false;
    };
    // The link's reply events at the last look at the replies of the files
    // ahead: while none came since, none of theirs can be in.
    unsigned long long repliesLooked = ~0ULL;
    // A file behind the first takes the steps whose replies are in; a
    // failure waits for the file's turn. The reply it waits for next, if
    // any, is noted.
    auto stepOne = [&](Ahead& a, bool replies) {
        if (a.error) return;
        try {
            while (stepSmall(a, false, replies)) {
            }
        } catch (...) {
            a.error = std::current_exception();
            return;
        }
        if (!a.small) return;
        const SentCommit& next = !a.small->queried ? a.start : !a.small->put ? a.small->query : SentCommit();
        if (next.seq >= 0) awaitedAhead.push_back(Awaited{a.id, next});
    };
    // The files behind the first that joined since are read (named whole
    // while their starts are answered); those whose awaited replies came
    // take their next steps.
    auto stepAhead = [&]() {
        if (ahead.empty()) return;
        toRead = std::max(toRead, ahead.front().id + 1);
        for (Ahead* a = aheadOf(toRead); a != nullptr && toRead < toStart; a = aheadOf(++toRead))
            stepOne(*a, false);
        unsigned long long events = fs->ReplyEvents();
        if (events == repliesLooked) return;
        repliesLooked = events;
        while (!awaitedAhead.empty() && fs->IsReplyReady(awaitedAhead.front().sent)) {
            Awaited w = awaitedAhead.front();
            awaitedAhead.pop_front();
            Ahead* a = aheadOf(w.id);
            // Gone, the first (its turn takes it), or past that step already.
            if (a == nullptr || a == &ahead.front() || !a->small) continue;
            const SentCommit& now = !a->small->queried ? a->start : a->small->query;
            if (now.seq != w.sent.seq || now.link != w.sent.link) continue;
            stepOne(*a, true);
        }
    };
    // The first file sent in steps: its commit is sent, or the status that
    // ended it without one.
    auto sendSmall = [&](Ahead& a, FileSyncStatistics& statistics, FileSync::PendingCommit& pending) {
        try {
            if (a.error) std::rethrow_exception(a.error);
            while (stepSmall(a, true)) {
            }
            int rc = fileSync->commitSmall(*folder, *a.small, prog, pending);
            statistics = a.small->statistics;
            a.small.reset();
            return rc;
        } catch (...) {
            forgetSteps(a);
            a.loadTried = true;  // its next try is a whole upload
            throw;
        }
    };
    auto ended = [&](const CloudFile& f, bool isFile, int rc, const std::string& why,
                     FileSyncStatistics& statistics) {
        if (isFile) {
            prog->fileEnded(snapshotId, f.name, f.path, noTime, static_cast<eRSSyncStatus>(rc), why,
                            statistics);
        }
    };
    // The others' commit replies after a permanent refusal: what the portal
    // stored is marked.
    std::function<void()> settleOldest;
    auto settleAfterRefusal = [&]() {
        try {
            while (!inFlight.empty()) settleOldest();
        } catch (const Exception& other) {
            DlogFunc(1, "After a permanent failure: %s", other.details().c_str());
        }
        dropStarts();
    };
    // Reads the oldest commit reply and ends its file. A lost link throws
    // IOException with the file still in flight; a permanent refusal throws
    // once every other reply in flight is read.
    settleOldest = [&]() {
        InFlight& f = inFlight.front();
        try {
            awaited(f.pending.sent, [&] { fileSync->commitEnded(f.pending, &f.entry, prog, cache); });
            if (f.entry.path.empty()) mSentShares.insert(f.entry.name);
            if (f.pending.torn && f.isFile) noteStoredWhileWritten(f.entry);
            ended(f.entry, f.isFile, RS_SYNC_RUNNING, f.statistics.getErrMsg(), f.statistics);
        } catch (const IOException&) {
            throw;
        } catch (const CloudCache::MarkFailed& e) {
            if (mSentLines.take())
                DlogFunc(1, "Sent file %s is not marked: %s", f.entry.name.c_str(), e.details().c_str());
            if (f.entry.path.empty()) mSentShares.insert(f.entry.name);
            if (f.pending.torn && f.isFile) noteStoredWhileWritten(f.entry);
            ended(f.entry, f.isFile, RS_SYNC_RUNNING, f.statistics.getErrMsg(), f.statistics);
            if (failure.empty()) failure = e.what();
        } catch (const MsgException& e) {
            if (mSentLines.take())
                DlogFunc(1, "Commit of file %s failed with MsgException %s", f.entry.name.c_str(),
                         e.details().c_str());
            int tag = e.getMsgErrorTagID();
            if (cloudproto::isPermanentError(tag)) {
                ended(f.entry, f.isFile, RS_SYNC_FAILED, e.details(), f.statistics);
                inFlight.pop_front();
                settleAfterRefusal();
                throw MsgException(e);
            }
            if (tag == 1001 && f.retries < kMaxTransactionRetries) {
                DlogFunc(4, "Invalid transaction id, retrying file %s upload", f.entry.name.c_str());
                again.emplace_back(f.entry, f.retries + 1);
            } else {
                ended(f.entry, f.isFile, RS_SYNC_FAILED, e.details(), f.statistics);
                if (f.isFile) ++*failed;
            }
        } catch (const Exception& e) {
            if (mSentLines.take())
                DlogFunc(1, "Commit of file %s failed with exception %s", f.entry.name.c_str(),
                         e.details().c_str());
            ended(f.entry, f.isFile, RS_SYNC_FAILED, e.details(), f.statistics);
            if (f.isFile) ++*failed;
        }
        inFlight.pop_front();
    };
    auto settleAll = [&]() {
        while (!inFlight.empty()) settleOldest();
    };
    // After a lost link the files in flight go again (their commits may or
    // may not have reached the portal; a second commit is harmless), and
    // the starts sent ahead go again on the new link. True once the link is
    // back; status: a stop asked for meanwhile; refusal: why the portal
    // refused the link, which ended the wait.
    std::string refusal;
    auto lostWhy = [&]() { return refusal.empty() ? std::string("Connection to ZYLOR Portal was lost") : refusal; };
    auto linkLost = [&](int& status) {
        for (InFlight& f : inFlight) {
            prog->eraseTransferred(f.pending.reported);
            again.emplace_back(f.entry, f.retries);
        }
        inFlight.clear();
        for (Ahead& a : ahead) forgetSteps(a);
        awaitedAhead.clear();
        toStart = toRead = 0;
        return waitForConnection(prog, status, &refusal);
    };
    // The files that were to go again, when the link stays lost.
    auto endAgain = [&](int status) {
        FileSyncStatistics none;
        for (auto& f : again) {
            ended(f.first, isContent(f.first), status != 0 ? status : RS_SYNC_FAILED,
                  status != 0 ? "" : lostWhy(), none);
        }
        again.clear();
    };

    fill();
    while (!ahead.empty() || !inFlight.empty()) {
        if (ahead.empty() || inFlight.size() >= commitsInFlight) {
            try {
                settleOldest();
            } catch (const IOException& e) {
                DlogFunc(4, "Disconnected while files were in flight");
                int status = 0;
                if (linkLost(status)) {
                    fill();
                    continue;
                }
                endAgain(status);
                if (status != 0) return status;
                throw IOException(refusal.empty() ? "Failed to upload file" : refusal, e);
            }
            fill();
            continue;
        }
        Ahead& current = ahead.front();
        const CloudFile& entry = current.entry;
        const bool isFile = isContent(entry);
        FileSyncStatistics statistics;
        try {
            int status = prog->getSyncStatus();
            if (status != 0) {
                SYNC_TRACE("Backup has been stopped");
                settleAll();
                dropStarts();
                return status;
            }
            sendStarts();
            stepAhead();
            FileSync::PendingCommit pending;
            int rc;
            if (!current.error && !current.small) stepSmall(current, true);
            if (current.error || current.small) {
                rc = sendSmall(current, statistics, pending);
            } else {
                rc = fileSync->UploadFileUncommitted(*folder, current.rel, &current.entry,
                                                     current.record->shareFS, prog, statistics,
                                                     pending, current.asRead ? nullptr : &current.start,
                                                     current.asRead);
            }
            // Its start is read, whatever the upload's end.
            current.start = SentCommit();
            if (pending.sent.seq >= 0) {
                inFlight.push_back(InFlight{pending, entry, statistics, isFile, current.retries});
                ahead.pop_front();
                fill();
                continue;
            }
            if (pending.changed && !current.asRead && !entry.stored && entry.info.type == FSUtils::FT_FILE) {
                // Written to while read, and no version of it stored: read
                // once more, and stored as read rather than left with none.
                DlogFunc(4, "File %s changed while read and has no stored version: stored as read",
                         entry.name.c_str());
                current.asRead = true;
                current.loadTried = true;
                continue;
            }
            // Ends without a commit are told in order too.
            settleAll();
            ended(entry, isFile, rc, statistics.getErrMsg(), statistics);
            if (isStop(rc)) {
                SYNC_TRACE("The backup has been stopped");
                dropStarts();
                return rc;
            }
            if (rc == RS_SYNC_SKIPPED && isFile) ++*skipped;
        } catch (const IOException& e) {
            DlogFunc(4, "Disconnected while uploading file %s", entry.name.c_str());
            int status = 0;
            if (linkLost(status)) {
                DlogFunc(4, "Portal connection established, retrying file %s upload",
                         entry.name.c_str());
                continue;
            }
            endAgain(status);
            if (status != 0) {
                SYNC_TRACE("Backup has been stopped, while connection to portal lost");
                ended(entry, isFile, status, "", statistics);
                return status;
            }
            ended(entry, isFile, RS_SYNC_FAILED, lostWhy(), statistics);
            DlogFunc(1, "Upload file %s failed with IOException %s", entry.name.c_str(),
                     e.details().c_str());
            throw IOException(refusal.empty() ? "Failed to upload file" : refusal, e);
        } catch (const MsgException& e) {
            current.start = SentCommit();
            if (mSentLines.take())
                DlogFunc(1, "Upload file %s failed with MsgException %s", entry.name.c_str(),
                         e.details().c_str());
            int tag = e.getMsgErrorTagID();
            if (cloudproto::isPermanentError(tag)) {
                ended(entry, isFile, RS_SYNC_FAILED, e.details(), statistics);
                ahead.pop_front();
                settleAfterRefusal();
                throw MsgException(e);
            }
            if (tag == 1001 && current.retries < kMaxTransactionRetries) {
                ++current.retries;
                DlogFunc(4, "Invalid transaction id, retrying file %s upload", entry.name.c_str());
                continue;
            }
            ended(entry, isFile, RS_SYNC_FAILED, e.details(), statistics);
            if (isFile) ++*failed;
        } catch (const Exception& e) {
            current.start = SentCommit();
            if (mSentLines.take())
                DlogFunc(1, "Upload file %s failed with exception %s", entry.name.c_str(),
                         e.details().c_str());
            ended(entry, isFile, RS_SYNC_FAILED, e.details(), statistics);
            if (isFile) ++*failed;
        } catch (const std::system_error&) {
            current.start = SentCommit();
            ended(entry, isFile, RS_SYNC_FAILED, "Internal error - locking problem", statistics);
            ahead.pop_front();
            dropStarts();
            throw;
        }
        ahead.pop_front();
        fill();
    }
    try {
        batch.end();
    } catch (const CloudCache::MarkFailed& e) {
        if (failure.empty()) failure = e.what();
    }
    if (!failure.empty()) throw Exception(failure);
    return 0;
}
