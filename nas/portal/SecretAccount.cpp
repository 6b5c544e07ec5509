/*
 * Ties a shared secret to an account by a SHA-256 digest over server, user and clear password.
 * stampOf computes the digest from the settings as they stand, secretStamp prefers the stored one
 * when a secret is present, and fits compares the two, so editing the account fields alone is
 * enough to make a stamped secret stop fitting.
 */
#include "nas/portal/SecretAccount.h"

#include <openssl/evp.h>

#include <cctype>

#include "common/Password.h"
#include "common/StringUtils.h"

namespace secretaccount {

const char kField[] = "secretAccount";

namespace {

DataSet attribute(const DataSet& settings, const char* name) {
    if (settings == DataSet::NullDataSet || !settings.isExist(name)) return DataSet::NullDataSet;
    return settings.get(name);
}

// One part of the digested text: absent and empty differ, and no text runs
// into the next.
std::string part(const DataSet& value, bool foldCase) {
    // Absent gives "-", empty "+0:" and "alice" "+5:alice"; the length keeps a character moved
    // from one part to the next from giving the same text.
    if (value == DataSet::NullDataSet) return "-";
    std::string text = value.value();
    if (foldCase)
        for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return "+" + std::to_string(text.size()) + ":" + text;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return StringUtils::hexEncode(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string stampOf(const DataSet& settings) {
    DataSet password = attribute(settings, "password");
    // Digesting the clear text gives a password in its stored form and the same one typed plainly
    // a single stamp.
    DataSet clear = password == DataSet::NullDataSet ? password
                                                     : DataSet(Password(password.value()).getClear().c_str());
    return sha256Hex(part(attribute(settings, "serverName"), true) + part(attribute(settings, "user"), true) +
                     part(clear, false));
}

std::string secretStamp(const DataSet& settings) {
    DataSet stamp = attribute(settings, kField);
    // A stamp left without a secret is ignored.
    if (attribute(settings, "sharedSecret") != DataSet::NullDataSet && stamp != DataSet::NullDataSet &&
        !stamp.value().empty())
        return stamp.value();
    return stampOf(settings);
}

bool fits(const DataSet& settings) {
    return attribute(settings, "sharedSecret") != DataSet::NullDataSet && secretStamp(settings) == stampOf(settings);
}

}  // namespace secretaccount
