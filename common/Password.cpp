/*
 * Converts a password between clear text and its stored form. The key is a fixed string whose
 * first character is replaced by a salt, and that salt travels as the first stored byte, so
 * unobscure() can rebuild the key before it runs RC4. RC4 is its own inverse, which is why
 * RC4Xor() serves both directions.
 */
#include "common/Password.h"

// RC4 is deprecated in OpenSSL 3 but still served by libcrypto itself (no
// provider needed); stored passwords must keep reading back bit for bit.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <stdlib.h>

#include <vector>

#include "common/StringUtils.h"

namespace {
const char kFixedKey[] = " q%!mwrtplxudane7,hgbvkf83w510846y.pzdlr";
const char kPrefix[] = "{Z}";
const size_t kPrefixLen = sizeof(kPrefix) - 1;
}  // namespace

Password::Password() {}

Password::Password(const std::string& text) : mKey(kFixedKey) {
    if (isObscured(text)) {
        unobscure(text);
    } else {
        mClear = text;
        // The salt lies in 0 to 15, as 255 / 17 is 15. It is drawn once here and kept in the key,
        // so repeated getObscured() calls give the same text.
        mKey[0] = static_cast<char>((rand() & 0xff) / 17);
    }
}

std::string Password::getObscured() const {
    std::vector<char> buf(mClear.size() + 1);
    buf[0] = mKey.empty() ? '\0' : mKey[0];
    RC4Xor(mClear, buf.data() + 1);
    return kPrefix + StringUtils::base64Encode(buf.data(), static_cast<unsigned>(buf.size()));
}

bool Password::isObscured(const std::string& text) { return text.compare(0, kPrefixLen, kPrefix) == 0; }

void Password::unobscure(const std::string& text) {
    if (!isObscured(text)) {
        mClear.clear();
        return;
    }
    std::string bytes = StringUtils::base64Decode(text.substr(kPrefixLen));
    if (bytes.size() <= 1) {
        mClear.clear();
        return;
    }
    // A default-built object has no key yet, and the salt can only be put into an existing first
    // character.
    if (mKey.empty()) mKey = kFixedKey;
    mKey[0] = bytes[0];
    std::string cipher = bytes.substr(1);
    std::vector<char> clear(cipher.size());
    RC4Xor(cipher, clear.data());
    mClear.assign(clear.data(), clear.size());
}

void Password::RC4Xor(const std::string& in, char* out) const {
    // A default-built object has neither clear text nor key, so getObscured() ends here and
    // RC4_set_key isn't given a zero length.
    if (in.empty()) return;
    RC4_KEY key;
    RC4_set_key(&key, static_cast<int>(mKey.size()),
                reinterpret_cast<const unsigned char*>(mKey.data()));
    RC4(&key, in.size(), reinterpret_cast<const unsigned char*>(in.data()),
        reinterpret_cast<unsigned char*>(out));
}

bool operator==(const Password& a, const Password& b) { return a.getClear() == b.getClear(); }

bool operator!=(const Password& a, const Password& b) { return !(a == b); }

std::string toString(const Password& password) { return password.getObscured(); }
