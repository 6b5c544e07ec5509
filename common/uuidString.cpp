/*
 * Fills 16 bytes from libuuid, from a random pool or from a text, and turns them back into text on
 * request. The bytes are the only state, so each output method computes its string anew on every
 * call.
 */
#include "common/uuidString.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "common/RandomPool.h"
#include "common/StringUtils.h"

namespace {
const size_t kTextLength = 36;
}

uuidString::uuidString() { generate(); }

uuidString::uuidString(RandomPool& pool) {
    pool.fill(mVal, sizeof(mVal));
    // Only the top four bits are replaced: 0xff becomes 0x4f here, and 0xff in byte 8 becomes
    // 0xbf.
    mVal[6] = static_cast<unsigned char>((mVal[6] & 0x0f) | 0x40);  // version 4
    mVal[8] = static_cast<unsigned char>((mVal[8] & 0x3f) | 0x80);  // variant 10
}

uuidString::uuidString(const char* text) {
    memset(mVal, 0, sizeof(mVal));
    if (!text) return;
    if (strlen(text) == kTextLength) {
        if (uuid_parse(text, mVal) != 0) memset(mVal, 0, sizeof(mVal));
        return;
    }
    // A short decode leaves the remaining bytes zero.
    std::string bytes = StringUtils::base64Decode(StringUtils::replaceChar(text, '_', '/'));
    // A longer decode is cut at 16 bytes, so the copy cannot run past mVal.
    memcpy(mVal, bytes.data(), std::min(bytes.size(), sizeof(mVal)));
}

void uuidString::generate() { uuid_generate(mVal); }

std::string uuidString::stringVal() const {
    // uuid_unparse writes a terminating NUL after the 36 characters.
    char text[kTextLength + 1];
    uuid_unparse(mVal, text);
    return std::string(text, kTextLength);
}

std::string uuidString::lastPart(int n) const {
    std::string text = stringVal();
    if (n <= 0) return std::string();
    // For n = 12 the cut below starts at 36 - 12 = 24.
    if (static_cast<size_t>(n) >= text.size()) return text;
    return text.substr(text.size() - static_cast<size_t>(n));
}

std::string uuidString::base64() const {
    return StringUtils::base64Encode(reinterpret_cast<const char*>(mVal), sizeof(mVal));
}

bool uuidString::fromString(const char* text, unsigned char* out) {
    if (!text || !out) return false;
    return uuid_parse(text, out) == 0;
}

bool uuidString::isUUID(const char* text) {
    if (!text || strlen(text) != kTextLength) return false;
    uuid_t scratch;
    return uuid_parse(text, scratch) == 0;
}
