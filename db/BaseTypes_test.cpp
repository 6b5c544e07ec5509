/*
 * Runs the validators through TypesMap, as a lookup by type name, and compares results, messages
 * and error fields with what is expected. Most types share one table of cases, where a row either
 * is accepted unchanged or names the kind and message of its exception. Passwords have tests of
 * their own, because they alone are rewritten and their errors must leave the value out. The last
 * tests cover the map itself: the names it knows, and its refusal of a second entry under a taken
 * name.
 */
#include "db/BaseTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/Dlog.h"
#include "common/Password.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/TypesMap.h"
#include "testsupport/LogCapture.h"
#include "testsupport/ScopedEnv.h"

namespace {

// Negative, so it cannot be confused with the error kinds in the table, 3 and 10.
const int kAccepted = -1;

// One row of the table: the type, its limits, the text to validate and the expected outcome.
struct Case {
    const char* type;
    // Without a value, the validator receives a null limits pointer.
    std::optional<intLimits> limits;
    const char* text;
    int exType;           // kAccepted, or the kind of the error
    const char* message;  // the error's message
};

// The date and time types read local time.
class BaseTypesTest : public ::testing::Test {
protected:
    // Finds the validator by name, so a type missing from the map fails here too. Exceptions pass
    // through to the test, and the result is the validator's own: true when it changed the value.
    static bool validate(const char* type, DataSet& value, std::optional<intLimits> limits) {
        TypeInterface* impl = TypesMap::instance()->find(type);
        EXPECT_NE(impl, nullptr) << type;
        DataSet context;
        // The pointer refers to this function's own copy of limits, which lives until the call is
        // over.
        return impl->validate(value, limits ? &*limits : nullptr, TypeInterface::EH_STRICT, context,
                              nullptr);
    }

    // A fixture member, so the zone is set before each test body starts.
    ScopedTimeZone tz{"UTC"};
};

TEST_F(BaseTypesTest, ValidatorsAcceptOrRejectWithTheirMessages) {
    // Inclusive at both ends: the rows below try 0 and 11 just outside and 1 and 10 on the edge.
    const intLimits oneToTen(1, 10);
    // Kind 10 is what reject() throws, while kind 3 comes from the DataSet's conversion to a
    // number or boolean, before any limit is compared. Some int rows fix how text is read: "007"
    // is decimal 7, "0x10" is 16, and 9223372036854775808 is one more than a signed 64-bit number
    // holds. The string row with a maximum of -1 shows that even an empty text, with length 0, can
    // be too long.
    const Case cases[] = {
        {"int", oneToTen, "0", 10, "Value 0 is less than the defined minimum 1"},
        {"int", oneToTen, "11", 10, "Value 11 is greater than the defined maximum 10"},
        {"int", oneToTen, "1", kAccepted, ""},
        {"int", oneToTen, "10", kAccepted, ""},
        {"int", oneToTen, "abc", 3, "Invalid input - a number was expected"},
        {"int", oneToTen, "5x", 3, "Invalid input - a number was expected"},
        {"int", intLimits(8, 9), "007", 10, "Value 7 is less than the defined minimum 8"},
        {"int", oneToTen, "0x10", 10, "Value 16 is greater than the defined maximum 10"},
        {"int", std::nullopt, "-9223372036854775808", kAccepted, ""},
        {"int", std::nullopt, "9223372036854775808", 3, "Invalid input - a number was expected"},

        {"str", std::nullopt, "", kAccepted, ""},
        {"str", std::nullopt, "any text at all", kAccepted, ""},
        {"str", intLimits(2, 4), "a", 10, "Value 'a' should be at least 2 characters long"},
        {"str", intLimits(2, 4), "abcd", kAccepted, ""},
        {"str", intLimits(2, 4), "abcde", 10,
         "Value 'abcde' should be no more than 4 characters long"},
        {"str", intLimits(INT64_MIN, -1), "", 10,
         "Value '' should be no more than -1 characters long"},

        {"bool", std::nullopt, "TRUE", kAccepted, ""},
        {"bool", std::nullopt, "false", kAccepted, ""},
        {"bool", std::nullopt, "1", 3, "Type mismatch - actual [string] expected [bool]"},

        {"ipv4", std::nullopt, "192.168.1.1", kAccepted, ""},
        {"ipv4", std::nullopt, "::1", 10, "Value ::1 is not a valid IPv4"},
        {"ipv4", std::nullopt, "nas.local", 10, "Value nas.local is not a valid IPv4"},
        {"ipv6", std::nullopt, "fe80::1", kAccepted, ""},
        {"ipv6", std::nullopt, "10.0.0.1", 10, "Value 10.0.0.1 is not a valid IPv6"},
        {"netAddr", std::nullopt, "10.0.0.1", kAccepted, ""},
        {"netAddr", std::nullopt, "::1", kAccepted, ""},
        {"netAddr", std::nullopt, "nas.example.com", kAccepted, ""},
        {"netAddr", std::nullopt, "bad host!", 10,
         "Value bad host! is not a valid Network Address or hostname"},
        {"netAddr", intLimits(1, 5), "nas.example.com", 10,
         "Value 'nas.example.com' should be no more than 5 characters long"},

        {"date", std::nullopt, "2010-02-03", kAccepted, ""},
        {"date", std::nullopt, "2010-02-30", 10, "Value 2010-02-30 is not a valid date"},
        {"date", std::nullopt, "2010-2-3", 10, "Value 2010-2-3 is not a valid date"},
        {"time", std::nullopt, "07:05:00", kAccepted, ""},
        {"time", std::nullopt, "7:05:00", 10, "Value 7:05:00 is not a valid time"},
        {"dateTime", std::nullopt, "2010-02-03T07:05:00", kAccepted, ""},
        {"dateTime", std::nullopt, "2010-02-03 07:05:00", 10,
         "Value 2010-02-03 07:05:00 is not a valid Date time"},
        {"duration", std::nullopt, "P0Y0M0DT1H0M0S", kAccepted, ""},
        {"duration", std::nullopt, "P1Y", 10, "Value P1Y is not a valid duration"},

        {"username", std::nullopt, "", kAccepted, ""},
        {"username", std::nullopt, "john.doe_1@x", kAccepted, ""},
        {"username", std::nullopt, "a-b$c", kAccepted, ""},
        {"username", std::nullopt, "-bob", 10, "-bob is not a valid name "},
        {"username", std::nullopt, "bob$", 10, "bob$ is not a valid name "},
        {"username", std::nullopt, "bob smith", 10, "bob smith is not a valid name "},
        {"username", std::nullopt, "b\xc3\xa9", 10, "b\xc3\xa9 is not a valid name "},
        {"groupname", std::nullopt, "bob smith", kAccepted, ""},
        {"groupname", std::nullopt, "bob!", 10, "bob! is not a valid groupname "},
        {"groupname", std::nullopt, "-staff", 10, "-staff is not a valid groupname "},

        {"email", std::nullopt, "john@example.com", kAccepted, ""},
        {"email", std::nullopt, "a@b@c", 10, "Value a@b@c is not a valid Email Address"},

        {"ref", std::nullopt, "#users#bob", kAccepted, ""},
        {"ref", std::nullopt, "", 10, "Empty Ref value"},
        {"ref", std::nullopt, "users#bob", 10, "Invalid Ref value: should start with # character"},
        {"ref", std::nullopt, "#users/bob", 10, "a Ref should contain # character instead of /"},
        {"ref", std::nullopt, "###", 10, "Empty reference value"},
        {"ref", std::nullopt, "#users#b\tob", 10, "Invalid ref: #users#b\tob"},

        {"objName", std::nullopt, "My Folder", kAccepted, ""},
        {"objName", std::nullopt, "a:b", 10, "Value a:b is not a valid object name"},
        {"url", std::nullopt, "https://host:443/path", kAccepted, ""},
        {"url", std::nullopt, "ftp://host", 10, "Value ftp://host is not a valid URL"},
    };
    for (const Case& c : cases) {
        // Adds the type and text to a failure's output, since all rows fail on the same source
        // lines.
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        DataSet value(c.text);
        if (c.exType == kAccepted) {
            // False means that the value was not rewritten, which the next check confirms on the
            // text itself.
            EXPECT_FALSE(validate(c.type, value, c.limits));
            EXPECT_EQ(value.value(), c.text);  // checked, never rewritten
            continue;
        }
        try {
            validate(c.type, value, c.limits);
            // Reached only when validate() returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const DBException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(static_cast<int>(e.getExType()), c.exType);
            // The fields are checked only for errors made by reject(), which fills in the text and
            // type name and leaves the name empty.
            if (c.exType == DBEX_INVALID_VALUE) {
                EXPECT_EQ(e.getName(), "");
                EXPECT_EQ(e.getVal(), c.text);
                EXPECT_EQ(e.getType(), c.type);
            }
        }
    }
}

// The first pass must replace the clear text and report it; the second must recognise the stored
// form and leave it alone. Obscuring it again would make the stored text decode to something other
// than the password.
TEST_F(BaseTypesTest, PasswordIsStoredObscuredOnce) {
    DataSet value("secret12");
    EXPECT_TRUE(validate("password", value, std::nullopt));
    const std::string stored = value.value();
    ASSERT_TRUE(Password::isObscured(stored));
    // Obscuring must be reversible, as the clear password is needed again later for the length
    // checks.
    EXPECT_EQ(Password(stored).getClear(), "secret12");

    // The same DataSet is used again, so this pass starts from the obscured text.
    EXPECT_FALSE(validate("password", value, std::nullopt));
    EXPECT_EQ(value.value(), stored);
}

TEST_F(BaseTypesTest, PasswordLengthsAndLimits) {
    // These two lie on either side of the upper bound of 31 that holds without limits.
    const std::string max31(31, 'p');
    const std::string over32(32, 'p');
    // The obscured rows show that the clear length counts: "secret12" has 8 characters and breaks
    // a maximum of 4 in either form. With limits 8 to 8 it passes, as both ends are inclusive.
    struct Row {
        std::string text;
        std::optional<intLimits> limits;
        const char* message;  // null: accepted
    } rows[] = {
        {"", std::nullopt, "Invalid password (password is too short or too long)"},
        {over32, std::nullopt, "Invalid password (password is too short or too long)"},
        {Password(over32).getObscured(), std::nullopt,
         "Invalid password (password is too short or too long)"},
        {"{Z}", std::nullopt, "Invalid password (password is too short or too long)"},
        {max31, std::nullopt, nullptr},
        {"x", std::nullopt, nullptr},
        {"secret12", intLimits(10, 20), "Value should be at least 10 characters long"},
        {"secret12", intLimits(1, 4), "Value should be no more than 4 characters long"},
        {Password("secret12").getObscured(), intLimits(1, 4),
         "Value should be no more than 4 characters long"},
        {"secret12", intLimits(8, 8), nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        DataSet value(r.text.c_str());
        if (!r.message) {
            // Accepted rows check only that nothing is thrown, because whether the value is
            // rewritten is the subject of the test above.
            EXPECT_NO_THROW(validate("password", value, r.limits));
            continue;
        }
        try {
            validate("password", value, r.limits);
            ADD_FAILURE() << "accepted";
        } catch (const DBException& e) {
            EXPECT_STREQ(e.what(), r.message);
            EXPECT_EQ(e.getExType(), DBEX_INVALID_VALUE);
            // The type name is still reported, though the value is not.
            EXPECT_EQ(e.getType(), "password");
            // An error reply must not carry the password.
            EXPECT_EQ(e.getVal(), "");
        }
        EXPECT_EQ(value.value(), r.text);  // a refused value stays as it was
    }
}

// Checks both directions: every listed name leads to a validator that reports the same name, and
// near misses lead to none.
TEST(TypesMapTest, KnowsExactlyTheBaseTypeNames) {
    TypesMap* map = TypesMap::instance();
    // Repeated calls must give the same map, or an entry inserted through one pointer would be
    // missing from another.
    ASSERT_EQ(map, TypesMap::instance());
    for (const char* name :
         {"int", "str", "bool", "ipv4", "ipv6", "netAddr", "date", "time", "dateTime", "duration",
          "password", "username", "groupname", "email", "ref", "objName", "url"}) {
        TypeInterface* impl = map->find(name);
        ASSERT_NE(impl, nullptr) << name;
        // find() returns a TypeInterface, which has to be cast down to reach typeName(); a null
        // result means the entry is not one of the base types.
        auto* base = dynamic_cast<BaseType*>(impl);
        ASSERT_NE(base, nullptr) << name;
        EXPECT_STREQ(base->typeName(), name);
    }
    // Names are matched exactly, including case, and "ref[]" is not reduced to "ref".
    for (const char* other : {"Int", "STR", "netaddr", "ref[]", "Device", ""}) {
        EXPECT_EQ(map->find(other), nullptr) << other;
    }
}

// The map is shared by the whole test program, so a replaced "int" entry would also affect other
// tests; the refusal must leave the old validator in place.
TEST(TypesMapTest, ASecondEntryWithATakenNameIsRefused) {
    TypesMap* map = TypesMap::instance();
    TypeInterface* before = map->find("int");
    // Created before the insert so that it can catch the line logged by the refusal.
    LogCapture log;
    bool added = map->insert("int", std::make_unique<TypeString>());
    EXPECT_FALSE(added);
    // Compares addresses, so even a new validator that behaves the same would be noticed.
    EXPECT_EQ(map->find("int"), before);
    std::vector<std::string> lines = log.all();
    // An ASSERT, because lines[0] below needs an element. The text is then compared as a prefix,
    // with find() returning 0, so the line number at its end may change freely.
    ASSERT_EQ(lines.size(), 1u);
    // The file as the project names it, not as the build machine does.
    EXPECT_EQ(lines[0].find("Assertion: \"res.second\" failed, in file db/TypesMap.cpp, line "), 0u)
        << lines[0];
}

}  // namespace
