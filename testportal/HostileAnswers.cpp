#include "testportal/HostileAnswers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "testportal/Wire.h"

namespace testportal {

namespace {

const size_t kIv = 16;

// AES-256-CBC of in; padded: PKCS #7, else in must fill whole blocks.
std::string aesEncrypt(const std::string& key, const std::string& iv, const std::string& in,
                       bool padded) {
    std::string out(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n1]), &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "";
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::string randomIv() {
    std::string iv(kIv, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&iv[0]), static_cast<int>(kIv));
    return iv;
}

}  // namespace

void HostileAnswers::add(int type, int nth, Forge forge, int blockType) {
    std::lock_guard<std::mutex> lock(mLock);
    mRules.push_back({type, nth, blockType, std::move(forge), "", 0});
}

void HostileAnswers::addHolding(int type, const std::string& text, int nth, Forge forge) {
    std::lock_guard<std::mutex> lock(mLock);
    mRules.push_back({type, nth, -1, std::move(forge), text, 0});
}

int HostileAnswers::forged() {
    std::lock_guard<std::mutex> lock(mLock);
    return mForged;
}

int HostileAnswers::blockTypeOf(const SyncRequest& request) {
    // Folder id, then the block type.
    if (request.tag != 40 || request.content.size() < 6) return -1;
    return getBe16(request.content, 4);
}

SyncHandler HostileAnswers::wrap(SyncHandler inner) {
    return [this, inner](const SyncRequest& request) {
        Forge forge;
        {
            std::lock_guard<std::mutex> lock(mLock);
            int blockType = blockTypeOf(request);
            int counts[2] = {0, 0};  // of the type, of the type and block type
            for (int i = 0; i < 2; ++i) {
                int key = i == 0 ? request.tag : request.tag + 1000 * (blockType + 1);
                if (i == 1 && blockType < 0) break;
                bool found = false;
                for (auto& seen : mSeen) {
                    if (seen.first != key) continue;
                    counts[i] = ++seen.second;
                    found = true;
                }
                if (!found) {
                    mSeen.push_back({key, 1});
                    counts[i] = 1;
                }
            }
            for (Rule& r : mRules) {
                if (r.type != request.tag) continue;
                bool hit = !r.holding.empty()
                               ? request.content.find(r.holding) != std::string::npos && ++r.held == r.nth
                           : r.blockType >= 0 ? (blockType == r.blockType && counts[1] == r.nth)
                                              : counts[0] == r.nth;
                if (hit) {
                    forge = r.forge;
                    ++mForged;
                    break;
                }
            }
        }
        SyncAnswer real = inner(request);
        return forge ? forge(request, real) : real;
    };
}

namespace hostile {

std::string chunkPayload(const CloudFolderKey& key, const std::string& plain) {
    std::string body = key.compress ? gzipPack(plain) : plain;
    if (key.encrypt) {
        std::string iv = randomIv();
        body = iv + aesEncrypt(key.key, iv, body, true);
    }
    return std::string(1, '\x01') + body;
}

std::string badPaddingPayload(const CloudFolderKey& key) {
    // Two whole blocks ending in a zero byte: no padding ends that way.
    std::string iv = randomIv();
    std::string plain(32, 'p');
    plain[31] = '\0';
    return std::string(1, '\x01') + iv + aesEncrypt(key.key, iv, plain, false);
}

std::string replyContent(const SyncAnswer& answer) {
    int tag = 0;
    std::string content, why;
    if (answer.kind != SyncAnswer::REPLY || !parseTlvBody(answer.wholeBody(), tag, content, why)) return "";
    return content;
}

SyncAnswer reply(const std::string& content) { return SyncAnswer::reply(tlvElement(0, content)); }

std::string flipMiddle(std::string content) {
    if (!content.empty()) content[content.size() / 2] ^= 0x5a;
    return content;
}

}  // namespace hostile

}  // namespace testportal
