#pragma once

// What a broken or hostile portal answers: chosen requests get, in place of
// the true answer, one a forge makes of it (a chunk that is not the one
// asked for, a payload that does not decrypt, a listing cut short). The
// forges build their payloads the way the device writes them, so that each
// fails only in the one way it is meant to.
//
// Thread safety: wrap's handler may be called from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testportal/CloudStore.h"
#include "testportal/TestPortal.h"

namespace testportal {

class HostileAnswers {
public:
    // The answer to send instead of real, the store's answer to request.
    using Forge = std::function<SyncAnswer(const SyncRequest& request, const SyncAnswer& real)>;

    // The nth request (from 1) of type gets forge's answer; for Block Gets
    // (type 40) blockType 0 or 1 counts only data chunks or only maps.
    void add(int type, int nth, Forge forge, int blockType = -1);
    // The nth request of type whose content holds text (a name, say).
    void addHolding(int type, const std::string& text, int nth, Forge forge);
    SyncHandler wrap(SyncHandler inner);
    // Requests answered by a forge so far.
    int forged();

private:
    struct Rule {
        int type, nth, blockType;
        Forge forge;
        std::string holding;  // when set, counted apart: the requests holding it
        int held = 0;
    };
    static int blockTypeOf(const SyncRequest& request);

    std::mutex mLock;
    std::vector<Rule> mRules;
    std::vector<std::pair<int, int>> mSeen;  // (type or 40 + block type * 1000, count)
    int mForged = 0;
};

// Payloads and replies for the forges.
namespace hostile {

// A chunk payload of a folder with key: the flag byte, then plain through
// the folder's compression and encryption, as the device writes it.
std::string chunkPayload(const CloudFolderKey& key, const std::string& plain);
// Ciphertext under the folder's key whose last block does not unpad.
std::string badPaddingPayload(const CloudFolderKey& key);
// The content of a reply element, and the reply element around content.
std::string replyContent(const SyncAnswer& answer);
SyncAnswer reply(const std::string& content);
// The same content with the byte at its middle changed.
std::string flipMiddle(std::string content);

}  // namespace hostile

}  // namespace testportal
