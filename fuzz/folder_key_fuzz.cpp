// The key material a portal hands back for an encrypted folder: the
// wrapped folder key and the salt, both base64. The first 32 bytes are the
// derived key, the rest is cut at the first NUL into the wrapped key's
// text and the salt's text (the passphrase too). Whatever the texts, the
// unwrap gives the key that wraps back to those very bytes, or all zeros;
// the derivation takes a salt of any length; the check code is 40
// lower-case hex digits; and a key the device wraps unwraps to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/StringUtils.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/portal/FolderKeys.h"

namespace {

bool isCheckCode(const char* code) {
    for (size_t i = 0; i < 40; ++i)
        if (!strchr("0123456789abcdef", code[i]) || code[i] == '\0') return false;
    return code[40] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace folderkeys;
    if (size < kKeySize) return 0;
    const char* derived = reinterpret_cast<const char*>(data);
    const std::string rest(reinterpret_cast<const char*>(data) + kKeySize, size - kKeySize);
    const size_t cut = rest.find('\0');
    const std::string wrappedText = rest.substr(0, cut);
    const std::string saltText = cut == std::string::npos ? "" : rest.substr(cut + 1);

    char folderKey[kKeySize];
    memset(folderKey, 0x77, sizeof folderKey);
    // As the management module unwraps the portal's text.
    const std::string wrapped = StringUtils::base64Decode(wrappedText);
    bool unwrapped = unwrapKey(derived, wrapped.data(), wrapped.size(), folderKey);
    if (unwrapped) {
        char again[kWrappedSize];
        wrapKey(derived, folderKey, again);
        FUZZ_CHECK(wrapped.size() == kWrappedSize && memcmp(again, wrapped.data(), kWrappedSize) == 0,
                   "an unwrapped key wraps to other bytes");
    } else {
        static const char kZero[kKeySize] = {};
        FUZZ_CHECK(memcmp(folderKey, kZero, kKeySize) == 0, "a failed unwrap left key bytes");
    }

    const std::string salt = StringUtils::base64Decode(saltText);
    char fromPassphrase[kKeySize];
    deriveKey(rest, salt.data(), salt.size(), fromPassphrase);
    char code[kCheckCodeSize];
    checkCode(fromPassphrase, folderKey, code);
    FUZZ_CHECK(isCheckCode(code), std::string(code, kCheckCodeSize));

    // The device's own wrap, in base64, reads back.
    char own[kWrappedSize];
    wrapKey(fromPassphrase, derived, own);
    std::string ownText = StringUtils::base64Encode(own, kWrappedSize);
    FUZZ_CHECK(ownText.size() == 56, ownText);
    char back[kKeySize];
    const std::string ownBytes = StringUtils::base64Decode(ownText);
    FUZZ_CHECK(unwrapKey(fromPassphrase, ownBytes.data(), ownBytes.size(), back),
               "the device's wrap is refused");
    FUZZ_CHECK(memcmp(back, derived, kKeySize) == 0, "the device's wrap does not unwrap");
    return 0;
}
