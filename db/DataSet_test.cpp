/*
 * Pins down how DataSet values and handles are built, read as typed values, compared, shared and
 * re-keyed inside a list. Failures go through dbFailure, which runs an operation and yields the
 * message of the exception it throws, so exact message texts are held fixed too. Several tests
 * change a tree through one handle and read it through another, which makes the order of their
 * steps matter.
 */
#include "db/DataSet.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/TimeDate.h"
#include "db/tests/DataSetTestUtil.h"
#include "testsupport/ScopedEnv.h"

TEST(DataSetValues, ConstructorsAndTheirText) {
    EXPECT_EQ(DataSet((const char*)nullptr), DataSet::NullDataSet);
    EXPECT_EQ(DataSet(), DataSet::NullDataSet);
    struct Case { DataSet value; const char* text; } cases[] = {
        {DataSet(""), ""},        {DataSet(true), "true"}, {DataSet(-5), "-5"},
        {DataSet(1.5), "1.5"},    {DataSet(1234567890123LL), "1234567890123"},
        {DataSet("abc"), "abc"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.value.isType(DataSet::VALUE));
        EXPECT_EQ(c.value.value(), c.text);
    }
    DataSet empty("");
    empty.setValue("now set");
    EXPECT_EQ(empty.value(), "now set");
}

TEST(DataSetValues, DateTimeHoldsItsLocalText) {
    // The text is in local time, so the zone is fixed first; in UTC 86400 seconds is exactly one
    // day after the epoch.
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(DataSet(tDateTime(86400L)).value(), "1970-01-02T00:00:00");
}

TEST(DataSetValues, BuiltFromKind) {
    DataSet val(DataSet::VALUE, nullptr, nullptr, false);
    EXPECT_EQ(val.value(), "");
    EXPECT_EQ(val.intValue(7), 7);
    EXPECT_EQ(dbFailure([&] { val.intValue(); }), "Invalid input - a number was expected");
    EXPECT_EQ(dbFailure([&] { val.setValue("x"); }), "Null value access");
    EXPECT_EQ(dbFailure([] { DataSet(DataSet::VALUE, "x", nullptr, false); }),
              "Specifying type data is legal for objects and lists only");

    // The UUID argument has no effect without a class name: hasUUID stays false, while withUuid
    // below, given a class, returns it.
    DataSet noClass(DataSet::OBJECT, nullptr, "0f0e0d0c-0b0a-0908-0706-050403020100", false);
    EXPECT_EQ(noClass.getClass(), nullptr);
    EXPECT_FALSE(noClass.hasUUID());

    DataSet withUuid(DataSet::OBJECT, "A", "0f0e0d0c-0b0a-0908-0706-050403020100", false);
    std::string base64 = withUuid.getUUIDBase64();
    // The 16 bytes of a UUID encode to 24 base64 characters, the last two of them padding, so 22
    // remain without it. The constructor takes this short form as well as the dashed one.
    EXPECT_EQ(base64.size(), 22u);
    EXPECT_EQ(base64.find('='), std::string::npos);
    EXPECT_EQ(base64.find('/'), std::string::npos);
    DataSet fromBase64(DataSet::OBJECT, "A", base64.c_str(), false);
    EXPECT_STREQ(fromBase64.getUUIDstr(), "0f0e0d0c-0b0a-0908-0706-050403020100");
    DataSet badText(DataSet::OBJECT, "A", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", false);
    EXPECT_STREQ(badText.getUUIDstr(), "00000000-0000-0000-0000-000000000000");

    DataSet list(DataSet::LIST, "name", nullptr, true);
    EXPECT_STREQ(list.getPrimaryKey(), "name");
    EXPECT_EQ(list.getUniqueField(), nullptr);
    EXPECT_TRUE(list.hasIndexes());
}

TEST(DataSetValues, TypedGetters) {
    // Each getter parses by its own rule. intValue takes the leading decimal digits, so "12abc"
    // gives 12 and "0x10" gives 0, while int64Value wants the whole text to be a number and
    // understands the 0x prefix, giving 16. boolValue takes "TRUE" but not "1".
    struct Case {
        const char* text;
        const char* intResult;    // number or the exception message
        const char* int64Result;
        const char* boolResult;
    } cases[] = {
        {"12abc", "12", "Invalid input - a number was expected",
         "Type mismatch - actual [string] expected [bool]"},
        {"0x10", "0", "16", "Type mismatch - actual [string] expected [bool]"},
        {"TRUE", "Invalid input - a number was expected", "Invalid input - a number was expected", "1"},
        {"1", "1", "1", "Type mismatch - actual [string] expected [bool]"},
        {"-42", "-42", "-42", "Type mismatch - actual [string] expected [bool]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DataSet v(c.text);
        // A successful result is thrown as an exception too, so there is one string to compare
        // whether the getter returned or failed.
        std::string got = dbFailure([&] { throw DBException(std::to_string(v.intValue())); });
        EXPECT_EQ(got, c.intResult);
        got = dbFailure([&] { throw DBException(std::to_string(v.int64Value())); });
        EXPECT_EQ(got, c.int64Result);
        got = dbFailure([&] { throw DBException(std::to_string(v.boolValue())); });
        EXPECT_EQ(got, c.boolResult);
    }
    EXPECT_FALSE(DataSet("1").boolValue(false));
    EXPECT_EQ(DataSet("x").intValue(3), 3);
    EXPECT_EQ(DataSet("9x").intValue(3LL), 3LL);
    EXPECT_EQ(DataSet::NullDataSet.intValue(4), 4);
    EXPECT_EQ(DataSet::NullDataSet.value("dflt"), "dflt");
    DataSet obj(DataSet::OBJECT, nullptr, nullptr, false);
    EXPECT_EQ(obj.intValue(5), 5);
    EXPECT_DOUBLE_EQ(DataSet("2.5").doubleValue(), 2.5);
}

TEST(DataSetValues, KindMismatchMessages) {
    DataSet obj(DataSet::OBJECT, "A", nullptr, false);
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    DataSet val("v");
    DataSet null;
    struct Case { std::function<void()> op; const char* message; } cases[] = {
        {[&] { obj.value(); }, "Type mismatch - actual [obj] expected [val]"},
        {[&] { list.getClass(); }, "Type mismatch - actual [list] expected [obj]"},
        {[&] { val.setTypeData("x"); }, "Type mismatch - actual [val] expected [obj or list]"},
        {[&] { DataSet::element2type("OBJ"); }, "Type mismatch - actual [OBJ] expected []"},
        {[&] { obj.setValue("x"); }, "Null value access"},
        {[&] { null.value(); }, "Null value access"},
        {[&] { null.getType(); }, "Null value access"},
        {[&] { null.isType(DataSet::VALUE); }, "Null value access"},
    };
    for (auto& c : cases) EXPECT_EQ(dbFailure(c.op), c.message);
    // The same setValue call gave a null access in the table above while the object was empty.
    // With a child present it reports the kind instead, so the attribute must be added after the
    // loop.
    obj.setAttribute("x", DataSet("1"));
    EXPECT_EQ(dbFailure([&] { obj.setValue("x"); }), "Type mismatch - actual [obj] expected [val]");
    EXPECT_EQ(DataSet::type2element(static_cast<DataSet::Type>(3)), nullptr);
    EXPECT_FALSE(DataSet::element_is_type("val", static_cast<DataSet::Type>(3)));
    EXPECT_FALSE(val.isArrayElement());
}

TEST(DataSetValues, HandlesShareOneTree) {
    DataSet obj = makeObject("A", {{"x", "1"}});
    DataSet a = obj.get("x");
    DataSet b = obj.getAttribute("x");
    // Equality means the same node, not equal content: both getters reach one node, while the
    // clone on the next line has the same text and still differs.
    EXPECT_EQ(a, b);
    EXPECT_NE(a.clone(), a);
    a.setValue("2");
    EXPECT_EQ(b.value(), "2");
    obj.setTypeData("B");
    EXPECT_STREQ(obj.getClass(), "B");
}

TEST(DataSetValues, HandlesOnAttElements) {
    std::unique_ptr<TiXmlElement> att(new TiXmlElement("att"));
    att->SetAttribute("id", "x");
    // release gives up the unique_ptr's ownership as the element is handed over. An "att" element
    // without a child compares equal to the null DataSet, yet getRoot still returns a node.
    DataSet empty(att.release());
    EXPECT_EQ(empty, DataSet::NullDataSet);
    EXPECT_TRUE(empty.getRoot() != nullptr);

    DataSet upper(new TiXmlElement("ATT"));
    ASSERT_NE(upper, DataSet::NullDataSet);
    EXPECT_STREQ(upper.getType(), "ATT");
}

TEST(DataSetValues, SetValueRekeysTheEnclosingList) {
    DataSet users = makeUsers({"ann", "bob"});
    // Changing the key field through a handle must also move the entry in the enclosing list's
    // index, so "ann" is no longer found and "cid" is.
    users.get("ann/name").setValue("cid");
    EXPECT_EQ(users.findByPrimaryKey("ann"), DataSet::NullDataSet);
    EXPECT_EQ(users.get("cid/name").value(), "cid");

    // The call throws, but the text has already changed: entry 0 now reads "bob", just as entry 1
    // does. It is fetched by position below because the key no longer tells the two apart.
    EXPECT_EQ(dbFailure([&] { users.get("cid/name").setValue("bob"); }),
              "An object already exists with the same name (bob)");
    EXPECT_EQ(users.get(0).get("name").value(), "bob");  // the new text stays

    DataSet scalars(DataSet::LIST, "", nullptr, false);
    scalars.add(DataSet("a"));
    scalars.add(DataSet("b"));
    // These entries are plain values found by their own text, so setValue changes the key itself.
    scalars.get(0).setValue("c");
    EXPECT_EQ(scalars.findByPrimaryKey("a"), DataSet::NullDataSet);
    EXPECT_EQ(scalars.get("c"), scalars.get(0));
}
