#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cloud/CloudFile.h"
#include "cloud/FolderPlaces.h"
#include "cloud/OverwriteMode.h"
#include "cloud/PlaceCheck.h"
#include "cloud/RestoreLookahead.h"
#include "cloud/RestoreTwins.h"
#include "cloud/RestoredDirs.h"
#include "common/TimeDate.h"

class CloudCache;
class CloudFilesIterator;
class CloudFolder;
class CloudTransaction;
class Exception;
class FileSync;
class FileSyncStatistics;
class IOException;
class LocalFSMapVal;
class SyncProgCallback;

// One cache's part of a restore: its entries to restore walked in order,
// listed a little ahead, the next files' requests sent before their turn;
// each folder made, each file fetched and placed, each entry not restored
// reported with why. Folders get their times and modes once the walk ends.
// The restore's thread only; one walk per object.
class CacheRestoreFetch {
public:
    CacheRestoreFetch(CloudTransaction& run, CloudCache* cache, CloudFolder* folder,
                      FileSync* fileSync, SyncProgCallback* prog, int* skipped, int* failed,
                      eOverwriteMode mode);
    ~CacheRestoreFetch();
    CacheRestoreFetch(const CacheRestoreFetch&) = delete;
    CacheRestoreFetch& operator=(const CacheRestoreFetch&) = delete;

    // 0 when every entry was gone through, else the stop status. Throws
    // IOException once the link is lost for good, MsgException for a code
    // below 1000, and Exception when the listing ended before its last row
    // (the entries listed are restored first).
    int run();

    // An entry not restored, reported with why.
    static void reportFailed(SyncProgCallback* prog, const std::string& uniqueId,
                             const std::string& name, const std::string& path,
                             const std::string& why);

private:
    // What became of the entry at the head of the queue.
    enum class Step { kNext, kAgain, kStop };
    // Where that entry goes.
    struct Place {
        std::string share;
        std::string rel;  // below the share; as placed once safe
        LocalFSMapVal* record = nullptr;
        bool safe = false;  // its cloud name can't leave the share
    };

    // Lists entries until enough wait or the listing ends.
    void listAhead();
    // Sends the requests of the entry's file ahead, when it is one to fetch.
    void sendAhead(const CloudFile& entry);
    // Done with the entry at the head: the next one, listing on.
    void takeNext();
    // Restores the entry at the head of the queue.
    Step restoreEntry(CloudFile& entry);
    // Before the entry at is placed: each folder above it that the
    // snapshot holds as a file too goes beside that file. False when one
    // could not, and the entry fails (reported).
    bool keepFilesAbove(const CloudFile& entry, const Place& at);
    // An entry whose share is not in the run.
    void failOutsideRun(const CloudFile& entry, const std::string& share);
    // Makes the folder entry, to get its times and modes at the end.
    void makeFolder(const CloudFile& entry, Place& at);
    // Tells each entry put beside a twin since last asked.
    void tellTwins();
    // Fetches the file or link entry and places it; its failure reported.
    Step fetchFile(CloudFile& entry, const Place& at);
    // The name this run placed that the volume takes for the entry's; "" when none.
    std::string twinOf(const Place& at);
    // The download and its report; a twin's entry is put beside it.
    Step download(CloudFile& entry, const Place& at, const std::string& twin,
                  FileSyncStatistics& statistics);
    // After the link was lost while the entry was fetched: the same entry
    // again once it is back; throws when it stays away.
    Step afterLostLink(const CloudFile& entry, const IOException& e,
                       const FileSyncStatistics& statistics);
    // A download that failed for e: reported and counted failed.
    void failFile(const CloudFile& entry, const std::string& share, const Exception& e,
                  const FileSyncStatistics& statistics);
    // Whether the share's volume went away during the walk (its root
    // leads elsewhere): nothing more is written to it.
    bool volumeGone(const std::string& share);
    // An entry of such a share: not restored, counted.
    void leftWithVolume(const CloudFile& entry, const std::string& share);
    // At the walk's end: a share written to whose volume went away since
    // keeps its folders without their modes and times; each such share's
    // entries not restored are reported, once.
    void tellVolumesGone();
    // The walk ends with status.
    Step stop(int status);
    // 0 once every entry was gone through; throws when the listing was cut.
    int end() const;

    CloudTransaction& mRun;
    CloudCache* mCache;
    CloudFolder* mFolder;
    FileSync* mFileSync;
    SyncProgCallback* mProg;
    int* mSkipped;  // the restore's counts, the caller's
    int* mFailed;
    eOverwriteMode mMode;
    // The time of every entry's report: none.
    const tDateTime mNoTime{0};
    // The folders made, their attributes set last (at destruction too).
    RestoredDirs mDirs;
    // Where the run's folders went, and the twins put beside them.
    FolderPlaces mPlaces;
    // The files placed, so that a name the volume takes for one is never
    // taken for the user's copy.
    RestoreTwins mTwins;
    // The rows to restore. Besides what is missing or described otherwise
    // locally, overwrite and keep both take the files described as the
    // snapshot's: their content is checked before they are left in place.
    std::unique_ptr<CloudFilesIterator> mEntries;
    // The entries listed ahead, the one being restored first.
    std::deque<CloudFile> mQueue;
    // The listing came to its end (or was cut).
    bool mListed = false;
    // The requests of the next files, sent before their turn; the downloads
    // take from it while the walk lasts.
    RestoreLookahead mAhead;
    // Whether nothing is at a file's place, for its chunks to go ahead.
    PlaceCheck mPlaceCheck;
    // Why the listing ended before its last row: the entries taken are
    // restored, then this cache fails.
    std::string mListingFailure;
    // The stop status that ended the walk.
    int mStopStatus = 0;
    // The shares the walk placed entries in, and those whose volume went
    // away, with their entries not restored.
    std::set<std::string> mSharesUsed;
    std::map<std::string, int> mVolumeGone;
    // The folders above entries already looked at (share, path as in the
    // snapshot): whether what is below may be restored, false where the
    // snapshot holds the folder as a file too and it could not go beside
    // it. The last entry's folder is looked at once for all its files.
    std::map<std::pair<std::string, std::string>, bool> mApart;
    std::string mAboveShare;
    std::string mAbove;
};
