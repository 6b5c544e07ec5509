#include "cloud/RestoreLookahead.h"

#include "cloud/CloudFS.h"
#include "cloud/CloudProtocol.h"
#include "cloud/FileSync.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "nas/portal/SyncDispatcher.h"

namespace {

// Maps asked for ahead per file: a map holds up to 10,000 chunks, so the
// first ones cover every small file and the start of a large one.
const size_t kMapsAhead = 2;

}  // namespace

RestoreLookahead::RestoreLookahead(CloudFS* fs, FileSync* sync, const CloudFolder& folder,
                                   std::string snapshot, size_t depth)
    : mFs(fs), mSync(sync), mFolder(folder), mSnapshot(std::move(snapshot)),
      mDepth(depth < 1 ? 1 : depth) {}

RestoreLookahead::~RestoreLookahead() { clear(); }

bool RestoreLookahead::add(const std::string& path, const std::string& name) {
    if (full()) return false;
    File file;
    file.path = path;
    file.name = name;
    try {
        file.metadata = mFs->SendGetMetadata(mFolder, path, name, mSnapshot);
    } catch (const Exception& e) {
        // Not sent: the file asks itself when its turn comes.
        DlogFunc(4, "RestoreLookahead: %s", e.what());
        return true;
    }
    mFiles.push_back(std::move(file));
    return true;
}

bool RestoreLookahead::beginFile(const std::string& path, const std::string& name,
                                 std::vector<std::string>& mapNames) {
    if (mHasCurrent) {
        drop(mCurrent);
        mHasCurrent = false;
    }
    size_t at = 0;
    while (at < mFiles.size() && (mFiles[at].path != path || mFiles[at].name != name)) ++at;
    if (at == mFiles.size()) return false;
    // Files passed over (skipped, refused, stopped) are given up.
    for (size_t i = 0; i < at; ++i) drop(mFiles[i]);
    mFiles.erase(mFiles.begin(), mFiles.begin() + static_cast<std::ptrdiff_t>(at));
    mCurrent = std::move(mFiles.front());
    mFiles.pop_front();
    mHasCurrent = true;
    prepare(mCurrent);
    // The next file's maps travel while this one is restored.
    if (!mFiles.empty()) prepare(mFiles.front());
    if (mCurrent.failure) {
        std::exception_ptr failure = mCurrent.failure;
        drop(mCurrent);
        mHasCurrent = false;
        std::rethrow_exception(failure);
    }
    mapNames.insert(mapNames.end(), mCurrent.maps.begin(), mCurrent.maps.end());
    return true;
}

Reply* RestoreLookahead::takeMap(const std::string& mapName) {
    if (!mHasCurrent || mCurrent.mapRequests.empty()) return nullptr;
    if (mCurrent.maps[mCurrent.nextMap] != mapName) return nullptr;
    SentCommit sent = mCurrent.mapRequests.front();
    mCurrent.mapRequests.pop_front();
    ++mCurrent.nextMap;
    return mFs->TakeReply(sent);
}

void RestoreLookahead::prepare(File& file) {
    if (file.known || file.failure) return;
    if (file.metadata.seq < 0) {
        file.failure = std::make_exception_ptr(IOException("Connection failure"));
        return;
    }
    try {
        SentCommit sent = file.metadata;
        file.metadata.seq = -1;
        mSync->readMapNames(mFs->TakeReply(sent), &file.maps);
        file.known = true;
    } catch (const Exception&) {
        // Its own file fails with it when its turn comes.
        file.failure = std::current_exception();
        return;
    }
    try {
        for (size_t i = 0; i < file.maps.size() && i < kMapsAhead; ++i) {
            file.mapRequests.push_back(mFs->SendBlockGet(mFolder, file.maps[i], cloudproto::kBlockMap));
        }
    } catch (const Exception& e) {
        // The file asks for the rest itself.
        DlogFunc(4, "RestoreLookahead: %s", e.what());
    }
}

void RestoreLookahead::drop(File& file) {
    if (file.metadata.seq >= 0) mFs->DropReply(file.metadata);
    file.metadata.seq = -1;
    for (const SentCommit& sent : file.mapRequests) mFs->DropReply(sent);
    file.mapRequests.clear();
}

void RestoreLookahead::clear() {
    if (mHasCurrent) drop(mCurrent);
    mHasCurrent = false;
    for (File& file : mFiles) drop(file);
    mFiles.clear();
}
