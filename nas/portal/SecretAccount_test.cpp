// Which account a shared secret goes with: the setup and the management
// link judge a change of account by it.

#include <gtest/gtest.h>

#include <string>

#include "common/Password.h"
#include "db/DataSet.h"
#include "nas/portal/SecretAccount.h"

namespace {

// Builds portal settings for one case; a null argument stores NullDataSet, which the digest treats
// as absent, while "" stays a present, empty value. No stamp is set, so secretStamp falls back to
// the account until a test adds one.
DataSet settings(const char* server, const char* user, const char* password, const char* secret = nullptr) {
    DataSet s(DataSet::OBJECT, "ServicesSettings", nullptr, false);
    s.set("serverName", server ? DataSet(server) : DataSet::NullDataSet);
    s.set("user", user ? DataSet(user) : DataSet::NullDataSet);
    s.set("password", password ? DataSet(password) : DataSet::NullDataSet);
    s.set("sharedSecret", secret ? DataSet(secret) : DataSet::NullDataSet);
    return s;
}

}  // namespace

TEST(SecretAccountTest, AnAccountIsItsServerAndUserInAnyCaseAndItsExactPassword) {
    const std::string stamp = secretaccount::stampOf(settings("portal.example.com", "alice", "pw"));
    struct Case {
        const char* what;
        DataSet other;
        bool same;
    } cases[] = {
        {"the same", settings("portal.example.com", "alice", "pw"), true},
        {"server and user in other case", settings("PORTAL.Example.com", "ALICE", "pw"), true},
        {"the password in its stored form", settings("portal.example.com", "alice",
                                                     Password("pw").getObscured().c_str()), true},
        {"password in other case", settings("portal.example.com", "alice", "PW"), false},
        {"another server", settings("portal.example.org", "alice", "pw"), false},
        {"another user", settings("portal.example.com", "alicia", "pw"), false},
        {"no password", settings("portal.example.com", "alice", nullptr), false},
        {"parts run together", settings("portal.example.coma", "lice", "pw"), false},
    };
    // The last case moves the "a" of "alice" to the end of the server: joined plainly, both
    // accounts would read the same, but the parts begin "+19:" and "+4:" instead of "+18:" and
    // "+5:".
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(secretaccount::stampOf(k.other) == stamp, k.same);
    }
    // Empty parts digest as "+0:+0:+0:", null ones as "---".
    EXPECT_EQ(secretaccount::stampOf(settings("", "", "")) == secretaccount::stampOf(settings(nullptr, nullptr, nullptr)),
              false);
}

TEST(SecretAccountTest, ASecretFitsTheAccountItWasIssuedFor) {
    DataSet s = settings("portal.example.com", "alice", "pw", "secret");
    // Stored before stamps were kept: the stored account's.
    EXPECT_TRUE(secretaccount::fits(s));
    EXPECT_EQ(secretaccount::secretStamp(s), secretaccount::stampOf(s));
    // From here the stamp is stored, so the clone below carries it along and secretStamp no longer
    // follows the account fields.
    s.set(secretaccount::kField, DataSet(secretaccount::stampOf(s).c_str()));
    // A mistyped password: the secret stays the right one's.
    DataSet typo = s.clone();
    typo.set("password", DataSet("pw-typo"));
    EXPECT_FALSE(secretaccount::fits(typo));
    // The account fields now digest differently, but the stored stamp is returned, so the secret
    // still goes with "pw".
    EXPECT_EQ(secretaccount::secretStamp(typo), secretaccount::stampOf(s));
    // Correcting the password makes the computed digest equal the stored one again.
    typo.set("password", DataSet("pw"));
    EXPECT_TRUE(secretaccount::fits(typo));
    // No secret fits nothing; its account is the stored one.
    DataSet none = settings("portal.example.com", "alice", "pw");
    // Both stamps agree here, as the next line shows; fits is false only because sharedSecret is
    // null.
    EXPECT_FALSE(secretaccount::fits(none));
    EXPECT_EQ(secretaccount::secretStamp(none), secretaccount::stampOf(none));
    // Null settings are accepted: the secret reads as absent, so the answer is false before any
    // stamp is computed.
    EXPECT_FALSE(secretaccount::fits(DataSet::NullDataSet));
}
