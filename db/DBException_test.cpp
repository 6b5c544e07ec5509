/*
 * Checks the text, kind and fields of DBException and its subclasses, what wrapping, copying and
 * assigning keep, and the trip through a DataSet record and back. Causes are followed through
 * details(), which joins the messages from the outermost inwards with newlines, while what() gives
 * just the exception's own. The record tests rely on that joined text ending up in desc, and then
 * feed in records built by hand with missing, null or malformed attributes.
 */
#include "db/DBException.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/DataSet.h"

namespace {

struct SubclassCase {
    const char* label;
    // Returning DBException slices the subclass through the copy constructor, so each row also
    // shows that text, kind and fields survive the copy.
    std::function<DBException()> make;
    const char* message;
    const char* name;
    const char* val;
    const char* type;
    // A plain number and not the enum name: the codes travel in error replies, so renumbering the
    // enum has to fail here.
    int exType;
};

TEST(DBExceptionTest, SubclassesComposeMessageAndFields) {
    const SubclassCase cases[] = {
        {"NoSuchAttribute", [] { return NoSuchAttributeEx("port"); }, "No such attribute port",
         "port", "", "", 1},
        {"InvalidAttribute", [] { return InvalidAttributeEx("a/b"); }, "Invalid attribute a/b",
         "a/b", "", "", 2},
        {"TypeMismatch1", [] { return TypeMismatchEx("number"); },
         "Invalid input - a number was expected", "", "", "number", 3},
        {"TypeMismatch2", [] { return TypeMismatchEx("string", "bool"); },
         "Type mismatch - actual [string] expected [bool]", "", "", "bool", 3},
        {"TypeMismatch3", [] { return TypeMismatchEx("host", "list", "obj"); },
         "Type mismatch in host - actual [list] expected [obj]", "host", "", "obj", 3},
        {"NullValueAccess", [] { return NullValueAccessEx(); }, "Null value access", "", "", "", 4},
        {"IndexOutOfBound", [] { return IndexOutOfBoundEx(7, 3); },
         "Index out of bound - index [7] bound [3]", "7", "", "", 5},
        {"IndexOutOfBoundNegative", [] { return IndexOutOfBoundEx(-1, 0); },
         "Index out of bound - index [-1] bound [0]", "-1", "", "", 5},
        {"DuplicateElement", [] { return DuplicateElementEx("name", "x"); },
         "An object already exists with the same name (x)", "name", "x", "", 6},
        {"MandatoryElementMissing", [] { return MandatoryElementMissingEx("field", "class"); },
         "Manadatory element field is missing in class", "field", "", "", 7},
        {"MandatoryAttributeMissing", [] { return MandatoryAttributeMissingEx("id", "enum"); },
         "Manadatory attribute id is missing in enum", "id", "", "", 8},
        {"NoSuchElement", [] { return NoSuchElementEx("class", "Foo"); }, "No class with id Foo",
         "class", "Foo", "", 9},
        {"DuplicateSchemaElement", [] { return DuplicateSchemaElementEx("enum", "E"); },
         "Duplicate enum elements with the same id: E", "enum", "E", "", 11},
        {"AbstractClass", [] { return AbstractClassEx("Base"); }, "Missing object of type Base", "",
         "", "Base", 12},
        {"NoSuchKey", [] { return NoSuchKeyEx("name", "bob"); },
         "No object exists with the name bob", "name", "bob", "", 13},
    };
    for (const SubclassCase& c : cases) {
        // Names the row in failure output, as all rows share the same checks.
        SCOPED_TRACE(c.label);
        DBException e = c.make();
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.getName(), c.name);
        EXPECT_EQ(e.getVal(), c.val);
        EXPECT_EQ(e.getType(), c.type);
        EXPECT_EQ(static_cast<int>(e.getExType()), c.exType);
        EXPECT_EQ(e.cause(), nullptr);
    }
}

TEST(DBExceptionTest, PlainConstructorsAreGenericWithEmptyFields) {
    const DBException fromChars("boom");
    const DBException fromString(std::string("bang"));
    // Kind 10 has no subclass in the table above, so it is built with the full constructor.
    const DBException invalid("Value x is not a valid IPv4", DBEX_INVALID_VALUE, "", "x", "ipv4");
    EXPECT_STREQ(fromChars.what(), "boom");
    EXPECT_STREQ(fromString.what(), "bang");
    for (const DBException* e : {&fromChars, &fromString}) {
        EXPECT_EQ(e->getExType(), DBEX_GENERIC);
        EXPECT_TRUE(e->getName().empty() && e->getVal().empty() && e->getType().empty());
    }
    EXPECT_EQ(invalid.getExType(), DBEX_INVALID_VALUE);
    EXPECT_EQ(invalid.getVal(), "x");
    EXPECT_EQ(invalid.getType(), "ipv4");
}

TEST(DBExceptionTest, WrappingADBExceptionKeepsItsKindAndFields) {
    // The wrapper takes kind and fields from its cause and puts its own message in front.
    DBException outer("Can't load class Foo", NoSuchKeyEx("name", "bob"));
    EXPECT_EQ(outer.getExType(), DBEX_NO_SUCH_KEY);
    EXPECT_EQ(outer.getName(), "name");
    EXPECT_EQ(outer.getVal(), "bob");
    EXPECT_EQ(outer.details(), "Can't load class Foo\nNo object exists with the name bob");
}

TEST(DBExceptionTest, WrappingAPlainExceptionIsGeneric) {
    // The causes are temporaries gone after this line, so details() below works only if the
    // exception keeps its own copy of both.
    DBException outer("outer", Exception("inner", Exception("root")));
    EXPECT_EQ(outer.getExType(), DBEX_GENERIC);
    EXPECT_TRUE(outer.getName().empty());
    EXPECT_EQ(outer.details(), "outer\ninner\nroot");
}

TEST(DBExceptionTest, CopyKeepsMessageAndFieldsButNotTheCause) {
    DBException outer("outer", NoSuchKeyEx("name", "bob"));
    DBException copy(outer);
    EXPECT_STREQ(copy.what(), "outer");
    EXPECT_EQ(copy.details(), "outer");
    EXPECT_EQ(copy.getExType(), DBEX_NO_SUCH_KEY);
    EXPECT_EQ(copy.getName(), "name");
    EXPECT_EQ(copy.getVal(), "bob");

    // Starting with a cause of its own, the target must end with neither that one nor the cause of
    // outer.
    DBException assigned("old", Exception("old cause"));
    assigned = outer;
    EXPECT_EQ(assigned.details(), "outer");
    EXPECT_EQ(assigned.getExType(), DBEX_NO_SUCH_KEY);
}

TEST(DBExceptionTest, SetAttReplacesTheName) {
    // The name starts out empty; filling it in leaves val at 0.
    DBException e("Value 0 is less than the defined minimum 1", DBEX_INVALID_VALUE, "", "0", "int");
    e.setAtt("port");
    EXPECT_EQ(e.getName(), "port");
    EXPECT_EQ(e.getVal(), "0");
}

// Both throws are of subclasses; an uncaught one would leave the test body and fail it.
TEST(DBExceptionTest, SubclassesAreCaughtAsDBExceptionAndException) {
    try {
        throw NoSuchAttributeEx("x");
    } catch (const DBException& e) {
        EXPECT_EQ(e.getExType(), DBEX_NO_SUCH_ATTRIBUTE);
    }
    try {
        throw TypeMismatchEx("number");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid input - a number was expected");
    }
}

// Lists names in the order the iterator yields them, so the tests can compare order as well as
// presence.
std::vector<std::string> attributeNames(DataSet record) {
    std::vector<std::string> names;
    for (DataSet::Iterator it = record.begin(); it != record.end(); ++it) {
        names.push_back(it.getName());
    }
    return names;
}

TEST(DBExceptionRecordTest, RecordHoldsDescExTypeAndTheNonEmptyFieldsInOrder) {
    // Name and val are empty for this error, so the XML goes from exType 3 straight to type.
    EXPECT_EQ(DataSet::toXML(TypeMismatchEx("number").toDataSet()),
              "<obj><att id=\"desc\"><val>Invalid input - a number was expected</val></att>"
              "<att id=\"exType\"><val>3</val></att>"
              "<att id=\"type\"><val>number</val></att></obj>");

    DataSet all = DBException("m", DBEX_INVALID_VALUE, "n", "v", "t").toDataSet();
    EXPECT_EQ(attributeNames(all),
              (std::vector<std::string>{"desc", "exType", "name", "val", "type"}));
    EXPECT_EQ(all.getClass(), nullptr);
    EXPECT_EQ(all.getAttribute("exType").intValue(), 10);

    // The bound 3 has no attribute of its own and shows up in desc alone.
    DataSet bound = IndexOutOfBoundEx(7, 3).toDataSet();
    EXPECT_EQ(attributeNames(bound), (std::vector<std::string>{"desc", "exType", "name"}));
    EXPECT_EQ(bound.getAttribute("desc").value(), "Index out of bound - index [7] bound [3]");
    EXPECT_EQ(bound.getAttribute("name").value(), "7");

    // The smallest record: with all three fields empty, desc and exType remain.
    DataSet null = NullValueAccessEx().toDataSet();
    EXPECT_EQ(attributeNames(null), (std::vector<std::string>{"desc", "exType"}));
    EXPECT_EQ(null.getAttribute("desc").value(), "Null value access");
    EXPECT_EQ(null.getAttribute("exType").value(), "4");
}

TEST(DBExceptionRecordTest, DescHoldsTheWholeCauseChain) {
    DBException outer("Can't load class Foo", NoSuchKeyEx("name", "bob"));
    DataSet record = outer.toDataSet();
    EXPECT_EQ(record.getAttribute("desc").value(),
              "Can't load class Foo\nNo object exists with the name bob");
    // Kind 13 and the fields come from the wrapped NoSuchKeyEx, which has no type, so that
    // attribute is absent.
    EXPECT_EQ(record.getAttribute("exType").value(), "13");
    EXPECT_EQ(record.getAttribute("name").value(), "name");
    EXPECT_EQ(record.getAttribute("val").value(), "bob");
    EXPECT_FALSE(record.isExist("type"));
}

TEST(DBExceptionRecordTest, RebuildingFromARecordKeepsAllButTheCause) {
    DBException outer("outer", DuplicateElementEx("name", "x"));
    DBException rebuilt(outer.toDataSet());
    // Both messages are now one text with a newline in it, which is why no cause is left.
    EXPECT_STREQ(rebuilt.what(), "outer\nAn object already exists with the same name (x)");
    EXPECT_EQ(rebuilt.cause(), nullptr);
    EXPECT_EQ(rebuilt.getExType(), DBEX_DUPLICATE_ELEMENT);
    EXPECT_EQ(rebuilt.getName(), "name");
    EXPECT_EQ(rebuilt.getVal(), "x");
    EXPECT_EQ(rebuilt.getType(), "");
    // A second conversion gives the same record, so an error can be passed on repeatedly without
    // changing.
    EXPECT_EQ(DataSet::toXML(rebuilt.toDataSet()), DataSet::toXML(outer.toDataSet()));
}

TEST(DBExceptionRecordTest, RecordsFromOutsideAreReadLeniently) {
    struct Row {
        const char* label;
        const char* exType;  // null: attribute left out
        int expected;
    } rows[] = {
        {"missing", nullptr, 0},
        {"not a number", "abc", 0},
        {"number", "9", 9},
        {"leading number", "12abc", 12},
    };
    // abc falls back to 0, the generic kind, while 12abc is read up to its last leading digit,
    // giving 12. None of the rows may throw.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        DataSet record(DataSet::OBJECT, nullptr, nullptr, false);
        record.setAttribute("desc", DataSet("text"));
        if (r.exType) record.setAttribute("exType", DataSet(r.exType));
        DBException e(record);
        EXPECT_STREQ(e.what(), "text");
        EXPECT_EQ(static_cast<int>(e.getExType()), r.expected);
    }

    DataSet nullName(DataSet::OBJECT, nullptr, nullptr, false);
    nullName.setAttribute("desc", DataSet("text"));
    // A null name is read like a missing one, unlike a null desc, which is refused in the next
    // test.
    nullName.setAttribute("name", DataSet::NullDataSet);
    EXPECT_EQ(DBException(nullName).getName(), "");
}

TEST(DBExceptionRecordTest, ARecordWithoutUsableDescIsRefused) {
    DataSet noDesc(DataSet::OBJECT, nullptr, nullptr, false);
    noDesc.setAttribute("exType", DataSet("3"));
    // The braces matter: DBException(noDesc) as a statement would declare a variable named noDesc
    // instead of building the exception.
    EXPECT_THROW(DBException{noDesc}, NoSuchAttributeEx);

    DataSet nullDesc(DataSet::OBJECT, nullptr, nullptr, false);
    nullDesc.setAttribute("desc", DataSet::NullDataSet);
    // Here the attribute exists, so getAttribute succeeds and taking the value of null is what
    // throws.
    EXPECT_THROW(DBException{nullDesc}, NullValueAccessEx);
}

}  // namespace
