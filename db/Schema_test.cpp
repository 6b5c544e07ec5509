/*
 * Checks how schema XML becomes classes, enums, fields and methods, and which errors a faulty
 * schema gives. Small snippets go through loadSchema, and the resulting objects are then queried
 * directly. A parameterized suite compares complete error chains, the tests after it cover
 * lookups, defaults, inheritance and reference flags, and the last one loads the daemon's own
 * schema file. Each test builds its own Schema and keeps it alive while it uses the raw class,
 * field and enum pointers taken from it.
 */
#include "db/Schema.h"

#include <functional>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/SchemaTestSupport.h"

using schematest::loadSchema;
using schematest::wrap;

namespace {

struct BrokenSchema {
    const char* name;
    // Owned as a string because wrap() returns a temporary, which a plain pointer would outlive.
    std::string xml;
    const char* details;  // the whole error chain, outermost first
};

// Names the case in test listings; gtest's fallback prints the raw bytes,
// the string's unused buffer among them.
void PrintTo(const BrokenSchema& c, std::ostream* os) { *os << c.name; }

// Snippets put this class ahead of the one that uses it, since a type name is looked up while the
// field is being loaded. Its only field is spelled "name", which lets a key of "Name" show that
// field ids are case-sensitive.
const char kItem[] = "<class id='Item'><field id='name' type='str'/></class>";

class SchemaLoadErrors : public ::testing::TestWithParam<BrokenSchema> {};

// Only DBException is caught here. Another exception type leaves the test body, and gtest reports
// that as a failure of its own.
TEST_P(SchemaLoadErrors, ReportsTheWholeChain) {
    try {
        loadSchema(GetParam().xml);
        FAIL() << "loaded";
    } catch (const DBException& e) {
        EXPECT_EQ(GetParam().details, e.details());
    }
}

// Details are compared character by character, spelling included, with one line for each level of
// wrapping. In ForwardReference, B is declared after A, so the lookup of B fails inside field f:
// the chain reads class A, field f, then "No enum with id B". It speaks of an enum because a type
// name is tried as a built-in type, then as a class, and as an enum last. The closing lambda
// supplies the test name suffixes, so case names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Snippets, SchemaLoadErrors,
    ::testing::Values(
        BrokenSchema{"RootNamedOtherwise", "<Schema/>",
                     "Manadatory element schema is missing in root"},
        BrokenSchema{"ChildWithoutId", wrap("<note/>"), "Manadatory attribute id is missing in note"},
        BrokenSchema{"ClassAfterEnumOfOtherCase",
                     wrap("<enum id='Mode' type='str'/><class id='MODE'/>"),
                     "Duplicate class elements with the same id: MODE"},
        BrokenSchema{"EnumAfterClass", wrap("<class id='Mode'/><enum id='mode' type='str'/>"),
                     "Duplicate enum elements with the same id: mode"},
        BrokenSchema{"DuplicateClass", wrap("<class id='A'/><class id='a'/>"),
                     "Duplicate class elements with the same id: a"},
        BrokenSchema{"ForwardReference",
                     wrap("<class id='A'><field id='f' type='B'/></class><class id='B'/>"),
                     "Invalid schema class A\nInvalid field f\nNo enum with id B"},
        BrokenSchema{"SelfReference", wrap("<class id='A'><field id='f' type='A'/></class>"),
                     "Invalid schema class A\nInvalid field f\nNo enum with id A"},
        BrokenSchema{"ExtendsUnknown", wrap("<class id='B' extends='A'/>"),
                     "Invalid schema class B\nNo class with id A"},
        BrokenSchema{"ClassChildWithoutId", wrap("<class id='A'><comment/></class>"),
                     "Invalid schema class A\nManadatory attribute id is missing in comment"},
        BrokenSchema{"EnumWithoutType", wrap("<enum id='E'/>"),
                     "Manadatory attribute type is missing in enum"},
        BrokenSchema{"EnumOfListType", wrap("<enum id='E' type='str[]'/>"),
                     "Type mismatch - actual [list] expected [val]"},
        BrokenSchema{"EnumOfUnknownType", wrap("<enum id='E' type='Nope'/>"),
                     "No enum with id Nope"},
        BrokenSchema{"EnumStrictNotBool", wrap("<enum id='E' type='str' strict='maybe'/>"),
                     "Invalid schema enum E\nInvalid attribute strict"},
        BrokenSchema{"OptionRefusedByType",
                     wrap("<enum id='E' type='int'><option id='a'>x</option></enum>"),
                     "Invalid schema enum E\nInvalid option in Enum: E\n"
                     "Invalid input - a number was expected"},
        BrokenSchema{"OptionDuplicateInOtherCase",
                     wrap("<enum id='E' type='str'><option id='a'>Daily</option>"
                          "<option id='b'>DAILY</option></enum>"),
                     "Invalid schema enum E\nInvalid option in Enum: E\n"
                     "Duplicate option elements with the same id: DAILY"},
        BrokenSchema{"OptionWithoutValue",
                     wrap("<enum id='E' type='str'><option id='a'/></enum>"),
                     "Invalid schema enum E\nInvalid option in Enum: E\n"
                     "Manadatory element Value is missing in option"},
        BrokenSchema{"OptionWithoutId", wrap("<enum id='E' type='str'><option>x</option></enum>"),
                     "Invalid schema enum E\nInvalid option in Enum: E\n"
                     "Manadatory attribute id is missing in option"},
        BrokenSchema{"EnumMetaTwice",
                     wrap("<enum id='E' type='str'><meta id='m'>1</meta><meta id='M'/></enum>"),
                     "Invalid schema enum E\nInvalid meta M\n"
                     "Duplicate meta elements with the same id: M"},
        BrokenSchema{"MandatoryNotBool",
                     wrap("<class id='A'><field id='f' type='str' mandatory='yes'/></class>"),
                     "Invalid schema class A\nInvalid field f\nInvalid attribute mandatory"},
        BrokenSchema{"MinNotNumber",
                     wrap("<class id='A'><field id='f' type='int' min='5x'/></class>"),
                     "Invalid schema class A\nInvalid field f\nInvalid attribute min"},
        BrokenSchema{"FieldWithoutType", wrap("<class id='A'><field id='f'/></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Manadatory attribute type is missing in field"},
        BrokenSchema{"KeyOnScalar",
                     wrap("<class id='A'><field id='f' type='ipv4' primaryKey=''/></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Primary key can be defined only on arrays"},
        BrokenSchema{"UniqueWithoutKey",
                     wrap(std::string(kItem) +
                          "<class id='A'><field id='f' type='Item[]' unique='name'/></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Unique constraint with no primary key"},
        BrokenSchema{"EmptyUnique",
                     wrap(std::string(kItem) +
                          "<class id='A'><field id='f' type='Item[]' primaryKey='name' "
                          "unique=''/></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Unique field must contain field name"},
        BrokenSchema{"EmptyKeyOnObjects",
                     wrap(std::string(kItem) +
                          "<class id='A'><field id='f' type='Item[]' primaryKey=''/></class>"),
                     "Invalid schema class A\nInvalid field f\nPrimary key must contain field name"},
        BrokenSchema{"KeyNotAField",
                     wrap(std::string(kItem) +
                          "<class id='A'><field id='f' type='Item[]' primaryKey='Name'/></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Invalid primary key or unique constraint\nNo field with id Name"},
        BrokenSchema{"BadDefault",
                     wrap("<class id='Net'><field id='ip' type='ipv4'>"
                          "<default><val>1.2.3</val></default></field></class>"),
                     "Invalid schema class Net\nInvalid field ip\nValue 1.2.3 is not a valid IPv4"},
        BrokenSchema{"EmptyDefaultOfMandatoryField",
                     wrap("<class id='A'><field id='f' type='str'><default><att id='x'/>"
                          "</default></field></class>"),
                     "Invalid schema class A\nInvalid field f\nRequired field is missing"},
        BrokenSchema{"DefaultWithoutValueElement",
                     wrap("<class id='A'><field id='f' type='str'><default>7</default>"
                          "</field></class>"),
                     "Invalid schema class A\nInvalid field f\n"
                     "Manadatory element value is missing in default"},
        BrokenSchema{"FieldTwice",
                     wrap("<class id='A'><field id='x' type='str'/><field id='x' type='int'/>"
                          "</class>"),
                     "Invalid schema class A\nInvalid field x\n"
                     "Duplicate field elements with the same id: x"},
        BrokenSchema{"InheritedFieldRedefinedTwice",
                     wrap("<class id='A'><field id='x' type='int'/></class>"
                          "<class id='B' extends='A'><field id='x' type='int'/>"
                          "<field id='x' type='int'/></class>"),
                     "Invalid schema class B\nInvalid field x\n"
                     "Duplicate field elements with the same id: x"},
        BrokenSchema{"RedefinitionWithBadType",
                     wrap("<class id='A'><field id='x' type='int'/></class>"
                          "<class id='B' extends='A'><field id='x' type='integer'/></class>"),
                     "Invalid schema class B\nInvalid field x\nNo enum with id integer"},
        BrokenSchema{"InheritedMethodRedeclared",
                     wrap("<class id='A'><method id='run'/></class>"
                          "<class id='B' extends='A'><method id='RUN'/></class>"),
                     "Invalid schema class B\nInvalid method RUN\n"
                     "Duplicate method elements with the same id: RUN"},
        BrokenSchema{"MethodParamUnknown",
                     wrap("<class id='A'><method id='m' param='Nope'/></class>"),
                     "Invalid schema class A\nInvalid method m\nNo enum with id Nope"},
        BrokenSchema{"ClassMetaTwice",
                     wrap("<class id='A'><meta id='m'/><meta id='m'/></class>"),
                     "Invalid schema class A\nInvalid meta m\n"
                     "Duplicate meta elements with the same id: m"}),
    [](const ::testing::TestParamInfo<BrokenSchema>& info) { return std::string(info.param.name); });

// Wrapping adds lines to the details but must not hide what went wrong. After the field and class
// levels have been added, the type, name and value still describe the failed lookup of B, so
// callers can branch on them without parsing the text.
TEST(SchemaLoad, KeepsTheKindOfTheInnermostError) {
    try {
        loadSchema(wrap("<class id='A'><field id='f' type='B'/></class>"));
        FAIL();
    } catch (const DBException& e) {
        EXPECT_EQ(DBEX_NO_SUCH_ELEMENT, e.getExType());
        EXPECT_EQ("enum", e.getName());
        EXPECT_EQ("B", e.getVal());
    }
}

// The class In is valid by itself. The fault lies in Out's default object, where "abc" is given
// for the int field n, so it shows up only when that default is validated. The error expected is
// DBExceptions, not the DBException chain that the snippet cases above compare.
TEST(SchemaLoad, ObjectDefaultFailingValidationPassesUnwrapped) {
    const std::string xml = wrap(
        "<class id='In'><field id='n' type='int'/></class>"
        "<class id='Out'><field id='in' type='In'><default><obj class='In'>"
        "<att id='n'><val>abc</val></att></obj></default></field></class>");
    EXPECT_THROW(loadSchema(xml), DBExceptions);
}

TEST(SchemaLoad, EmptySchemaAndSkippedNodes) {
    // A root without children is a valid schema and gives empty maps, not an error.
    std::unique_ptr<Schema> empty = loadSchema("<schema/>");
    EXPECT_TRUE(empty->getClasses().empty());
    EXPECT_TRUE(empty->getEnums().empty());

    // Comments, loose text and unknown elements are passed over at each level. The unknown
    // elements directly under the schema and the class carry an id because those levels demand one
    // even from elements they skip, as ChildWithoutId and ClassChildWithoutId show. An enum looks
    // only for option and meta, so the bare note needs none.
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<!-- a comment -->some text<other id='x'><anything/></other>"
        "<enum id='E' type='str'><note/><option id='a'>A</option>text</enum>"
        "<class id='C'><extra id='y'/><field id='f' type='E'/></class>"));
    EXPECT_EQ(1u, s->getClasses().size());
    // The lowercase key finds "E" because the enum map ignores case. The count of 1 shows that
    // neither the note nor the loose text became an option.
    EXPECT_EQ(1u, s->getEnums().at("e")->getOptions().size());
}

// Class, enum, method and meta ids are found in any case, while field ids must match exactly. The
// found object still reports the spelling it was declared with.
TEST(SchemaLoad, LookupsCompareAsTheirMapsDo) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<enum id='Kind' type='str'><option id='a'>A</option></enum>"
        "<class id='Item'><field id='Name' type='str'/><method id='Run'/>"
        "<meta id='Topic'>backup</meta></class>"));
    SchemaClass* item = s->getClass("ITEM");
    EXPECT_EQ("Item", item->getId());
    EXPECT_EQ("Kind", s->getEnum("kind")->getId());
    EXPECT_NE(nullptr, item->getField("Name"));
    EXPECT_EQ("Run", item->getMethod("run")->getId());
    EXPECT_EQ("backup", item->getMeta("topic", nullptr));
    // The given default is returned only because no meta "other" exists; with a null default the
    // same call throws, as the table below checks.
    EXPECT_EQ("dflt", item->getMeta("other", "dflt"));

    // Each entry pairs a lookup that must fail with its exact message. "Item" exists as a class,
    // so looking it up as an enum shows that the two kinds are searched separately, and "name"
    // fails only because the field is spelled "Name".
    struct Missing {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { s->getClass("Nope"); }, "No class with id Nope"},
        {[&] { s->getEnum("Item"); }, "No enum with id Item"},
        {[&] { item->getField("name"); }, "No field with id name"},
        {[&] { item->getMethod("stop"); }, "No method with id stop"},
        {[&] { item->getMeta("other", nullptr); }, "No meta with id other"},
    };
    for (const Missing& m : cases) {
        try {
            m.call();
            // Records the failure without leaving the function, so the remaining lookups are still
            // tried.
            ADD_FAILURE() << m.message;
        } catch (const NoSuchElementEx& e) {
            EXPECT_STREQ(m.message, e.what());
        }
    }
}

// Each field sets just the attributes whose effect is checked, and "plain" sets none, so it shows
// the defaults.
TEST(SchemaLoad, FieldAttributesAndDefaults) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<class id='A'>"
        "<field id='plain' type='str'/>"
        "<field id='optional' type='str' mandatory='FALSE'/>"
        "<field id='kept' type='str' mandatory='false' cascade='true'/>"
        "<field id='low' type='int' min='5'/>"
        "<field id='hex' type='int' max='0x10'/>"
        "<field id='addrs' type='ipv4[]' primaryKey='' caseSensitive='true' nouuid='true'/>"
        "<field id='port' type='int'><default><att id='x'><val>80</val></att></default></field>"
        "</class>"));
    SchemaClass* a = s->getClass("A");
    Field* plain = a->getField("plain");
    EXPECT_TRUE(plain->isMandatory());
    // Cascade follows mandatory unless it is given. "plain" is mandatory and cascades, "optional"
    // is neither, and "kept" is optional but cascades because it says so.
    EXPECT_TRUE(plain->isCascade());
    // Without min or max there is no limits object at all, so callers have to test for null before
    // reading a bound.
    EXPECT_EQ(nullptr, plain->getLimits());
    EXPECT_EQ(nullptr, plain->getDefault());
    EXPECT_FALSE(a->getField("optional")->isMandatory());
    EXPECT_FALSE(a->getField("optional")->isCascade());
    EXPECT_TRUE(a->getField("kept")->isCascade());

    ASSERT_NE(nullptr, a->getField("low")->getLimits());
    EXPECT_EQ(5, a->getField("low")->getLimits()->min);
    // Giving one bound creates the limits object and leaves the other bound at the end of the
    // 64-bit range.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), a->getField("low")->getLimits()->max);
    // Bounds may be written in hexadecimal: 0x10 is read as 16.
    EXPECT_EQ(16, a->getField("hex")->getLimits()->max);

    const Type& addrs = a->getField("addrs")->getType();
    EXPECT_TRUE(addrs.isArray());
    EXPECT_FALSE(addrs.isClass());
    // An empty key is not the same as no key. On a list of scalars it means that the elements are
    // keyed by their own text, so it must come back as "" while the absent unique field comes back
    // as null.
    EXPECT_STREQ("", addrs.getPrimaryKey());
    EXPECT_EQ(nullptr, addrs.getUniqueField());
    // The type id keeps the brackets, although the element type is looked up without them.
    EXPECT_EQ("ipv4[]", addrs.getTypeID());
    EXPECT_TRUE(addrs.isCaseSensitive());
    EXPECT_TRUE(addrs.isNoUUID());

    ASSERT_NE(nullptr, a->getField("port")->getDefault());
    // The default is the text of the val element inside att. The att id "x" does not have to match
    // the field's id.
    EXPECT_EQ("80", a->getField("port")->getDefault()->value());

    // Iteration is in name order; positions keep the declaration order.
    std::vector<std::string> names;
    for (const auto& entry : *a) names.push_back(entry.first);
    EXPECT_EQ((std::vector<std::string>{"addrs", "hex", "kept", "low", "optional", "plain",
                                        "port"}),
              names);
    // "addrs" comes first by name but was declared sixth, so its zero-based position is 5.
    EXPECT_EQ(5, a->begin()->second.position);
}

// B declares its own field b before it redefines the inherited x. That order makes it visible
// whether x keeps its inherited place or moves behind b.
TEST(SchemaLoad, InheritanceCopiesFieldsAndMethods) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<class id='A'><field id='x' type='int' min='1'><default><val>1</val></default></field>"
        "<field id='y' type='str' mandatory='false'/><method id='run' param='int'/></class>"
        "<class id='B' extends='A'><field id='b' type='str'/>"
        "<field id='x' type='int'><default><val>2</val></default></field>"
        "<method id='stop'/></class>"));
    SchemaClass* a = s->getClass("A");
    SchemaClass* b = s->getClass("B");
    EXPECT_EQ(a, b->getBaseClass());
    // x and y are copied from A and b is added. Redefining x replaces the copy, so the count is 3
    // and not 4.
    EXPECT_EQ(3u, b->size());

    Field* bx = b->getField("x");
    EXPECT_FALSE(bx->isFromBaseClass());  // redefined here
    EXPECT_TRUE(b->getField("y")->isFromBaseClass());
    // B's x gives no min of its own, yet the limit of 1 from A still applies. Only the default
    // changes, from 1 to 2.
    EXPECT_EQ(1, bx->getLimits()->min);  // the inherited type and limits stay
    EXPECT_EQ("2", bx->getDefault()->value());
    EXPECT_EQ("1", a->getField("x")->getDefault()->value());
    // The two classes hold separate default objects, so giving B a new default leaves A's at 1.
    EXPECT_NE(a->getField("x")->getDefault(), bx->getDefault());

    // Searches by iterating because the position is stored in the map entry, not in the Field. A
    // missing name gives -1, which no expected position equals.
    auto position = [](SchemaClass* c, const char* name) {
        for (const auto& entry : *c)
            if (entry.first == name) return entry.second.position;
        return -1;
    };
    // Inherited fields keep the positions they have in A, even when redefined later, and B's own
    // field takes the next free one: x is 0, y is 1 and b is 2.
    EXPECT_EQ(0, position(b, "x"));
    EXPECT_EQ(1, position(b, "y"));
    EXPECT_EQ(2, position(b, "b"));

    // An inherited method still names the class that declared it as its owner, so "run" belongs to
    // A even when reached through B, while "stop" belongs to B.
    EXPECT_EQ(a, b->getMethod("run")->getOwner());
    ASSERT_NE(nullptr, b->getMethod("run")->getParamType());
    EXPECT_EQ(b, b->getMethod("stop")->getOwner());
    // Inheritance copies downwards only; loading B must not add its methods to A.
    EXPECT_THROW(a->getMethod("stop"), NoSuchElementEx);
}

// A class has references when one of its own fields is a ref, a list of refs or a class that has
// them, or when the hasRefs meta says so. The classes are declared in order of use, because the
// flag is read from the field's class at the moment the field's type is built.
TEST(SchemaLoad, ReferenceFlags) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<class id='Target'><field id='name' type='str'/></class>"
        "<class id='Holder'><field id='to' type='ref'/></class>"
        "<class id='Lister'><field id='to' type='ref[]'/></class>"
        "<class id='Marked'><meta id='hasRefs'/><meta id='abstract'>ignored</meta></class>"
        "<class id='Outer'><field id='h' type='Holder[]' primaryKey='to'/></class>"
        "<class id='Plain'><field id='t' type='Target'/></class>"
        "<class id='Derived' extends='Holder'/>"));
    EXPECT_FALSE(s->getClass("Target")->hasRefs());
    EXPECT_TRUE(s->getClass("Holder")->hasRefs());
    EXPECT_TRUE(s->getClass("Lister")->hasRefs());
    // Marked has no fields at all, so the flag can come only from its meta element.
    EXPECT_TRUE(s->getClass("Marked")->hasRefs());
    // The presence of the abstract meta is enough; its text is not looked at.
    EXPECT_TRUE(s->getClass("Marked")->isAbstract());
    // hasRefs is turned into a flag and not stored with the ordinary metas, so asking for it by id
    // fails like an unknown one.
    EXPECT_THROW(s->getClass("Marked")->getMeta("hasRefs", nullptr), NoSuchElementEx);
    // The flag passes through the list: "to" marks Holder, Holder marks the type Holder[], and
    // that type marks Outer.
    EXPECT_TRUE(s->getClass("Outer")->hasRefs());
    EXPECT_TRUE(s->getClass("Outer")->getField("h")->getType().hasRefs());
    // Holding another class is not enough. Target has only a str field, so Plain stays unmarked.
    EXPECT_FALSE(s->getClass("Plain")->hasRefs());
    // Copied fields do not mark the derived class.
    EXPECT_FALSE(s->getClass("Derived")->hasRefs());
    // The copied field keeps its type, so the reference can still be found through the field
    // itself.
    EXPECT_TRUE(s->getClass("Derived")->getField("to")->getType().hasRefs());
}

TEST(SchemaLoad, ClassRelations) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<class id='A'/><class id='B' extends='A'/><class id='C' extends='B'/>"
        "<class id='X'/><class id='Holder'><field id='a' type='A'/><field id='n' type='int'/>"
        "</class>"));
    SchemaClass* a = s->getClass("A");
    SchemaClass* c = s->getClass("C");
    // C reaches A through B, so indirect bases count. A class does not extend itself, and a null
    // base gives false instead of failing.
    EXPECT_TRUE(c->isExtends(a));
    EXPECT_FALSE(a->isExtends(c));
    EXPECT_FALSE(a->isExtends(a));
    EXPECT_FALSE(c->isExtends(nullptr));

    // Null and the empty string both mean that no class was named, so the declared class is used.
    EXPECT_EQ(a, a->getRealSchemaClass(nullptr));
    EXPECT_EQ(a, a->getRealSchemaClass(""));
    // A named class is taken only if it derives from the declared one, as C does from A.
    EXPECT_EQ(c, a->getRealSchemaClass("C"));
    EXPECT_EQ(a, a->getRealSchemaClass("X"));  // unrelated: the field's own class
    // An unknown name is an error, unlike the known but unrelated X, which falls back to A.
    EXPECT_THROW(a->getRealSchemaClass("Nope"), NoSuchElementEx);

    SchemaClass* holder = s->getClass("Holder");
    EXPECT_EQ(a, holder->getField("a")->getType().getClass(nullptr));
    // The field's type resolves a named class by the same rule as getRealSchemaClass, so a field
    // declared as A can hold a C.
    EXPECT_EQ(c, holder->getField("a")->getType().getClass("C"));
    try {
        // An int has no class to return, so even a null class name throws here.
        holder->getField("n")->getType().getClass(nullptr);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ("A primitive type was referenced when a class was expected", e.what());
    }
}

TEST(SchemaLoad, EnumRecords) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<enum id='Mode' type='str' strict='FALSE'><option id='d'>Daily</option>"
        "<meta id='desc'>how often</meta><option id='w'>Weekly</option></enum>"
        "<enum id='Num' type='int'><option id='ten'>10</option></enum>"));
    SchemaEnum* mode = s->getEnum("MODE");
    EXPECT_FALSE(mode->isStrict());
    EXPECT_FALSE(mode->isInt());
    // Weekly is the second option, so its ordinal is 1; the meta between the two options does not
    // take a number.
    EXPECT_EQ(1, mode->getOptions().at("weekly").ordinal);
    EXPECT_EQ("w", mode->getOptions().at("weekly").optionId);
    EXPECT_EQ("how often", mode->getMeta("Desc", nullptr));
    EXPECT_THROW(mode->getMeta("x", nullptr), NoSuchElementEx);
    EXPECT_TRUE(s->getEnum("Num")->isInt());
    // Num leaves out the strict attribute, and strict is the default. Mode shows that "FALSE" is
    // read without regard to case.
    EXPECT_TRUE(s->getEnum("Num")->isStrict());
}

// Runs the real schema through the same loader as the snippets, then constructs an object of every
// class, so a default that cannot be built fails here and not in the daemon.
TEST(SchemaLoad, DaemonSchemaFileLoadsAndBuildsEveryDefault) {
    std::unique_ptr<Schema> s;
    // A fatal assertion is needed because everything below dereferences the schema.
    ASSERT_NO_THROW(s = schematest::loadDaemonSchema());

    // A missing enum is reported by name and the loop goes on, so one run lists all that are
    // absent.
    for (const char* e : {"AttachFolderRC", "BackupConfStatusID", "ChangeAction",
                          "CreateFolderRC", "EnableDisable", "EncryptionMode", "ExecutionMode",
                          "FilesLogLevel", "GenericRC", "LogSeverity", "LogSourceType",
                          "LogTopic", "ManagementRC", "OverwriteMode", "PortalType", "RAIDState",
                          "ScheduleType", "ServiceState", "ServicesConnectionState",
                          "SessionSource", "SyncMode", "TaskRunningStatus"})
        EXPECT_NO_THROW(s->getEnum(e)) << e;
    for (const char* field : {"config", "status", "defaults", "proc", "logs"})
        EXPECT_TRUE(s->getClass("Device")->getField(field)->getType().isClass()) << field;
    EXPECT_TRUE(s->getClass("Status")->getField("activeSessions")->getType().isArray());
    EXPECT_NO_THROW(s->getClass("DBQueryParam"));

    // Every event class names a known topic and severity.
    SchemaClass* log = s->getClass("Log");
    int events = 0;
    for (const auto& entry : s->getClasses()) {
        SchemaClass* cls = entry.second;
        // Construction fills in the defaults, including those of inherited fields.
        DataSet object = cls->construct();
        EXPECT_STREQ(cls->getId().c_str(), object.getClass());
        // Each declared field must exist in the new object, so code can reach it by name even
        // where no value was set.
        for (const auto& field : *cls)
            EXPECT_TRUE(object.isExist(field.first.c_str())) << cls->getId() << "." << field.first;
        // The Log class itself does not count as extending Log, so it needs no topic, severity or
        // message of its own.
        if (!cls->isExtends(log)) continue;
        ++events;
        // intVal gives -1 for a text that is not an option, so a misspelled topic fails here. A
        // class without the meta makes getMeta throw, which ends the test.
        EXPECT_NE(-1, s->getEnum("LogTopic")->intVal(cls->getMeta("topic", nullptr)));
        EXPECT_NE(-1, s->getEnum("LogSeverity")->intVal(cls->getMeta("severity", nullptr)));
        EXPECT_FALSE(cls->getMeta("msg", nullptr).empty());
        // Message texts must not contain a single quote.
        EXPECT_EQ(std::string::npos, cls->getMeta("msg", nullptr).find('\''));
    }
    // Without a lower bound the checks above would pass unnoticed if no class extended Log any
    // more.
    EXPECT_GE(events, 8);
}

}  // namespace
