/*
 * Checks how classes loaded from a small XML schema validate, repair and construct objects in the
 * four error handling modes. Most tests take a stored object of class Conf, spoil or remove some
 * attributes, run it through the fixture's validate() and compare the resulting values and
 * reports. Strict faults arrive as one exception holding a list of records. Repairs are reported
 * in the message vector when one is passed and otherwise as log events, so tests that expect
 * events pass no vector and create their EventRecorder before the call.
 */
#include "db/SchemaClass.h"

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/SchemaTestSupport.h"

using schematest::EventRecorder;
using schematest::loadSchema;
using schematest::wrap;

namespace {

// For expectations that hold in every mode. The test for undeclared attributes lists three of them
// itself, because a load check keeps such attributes.
const TypeInterface::ErrorHandling kModes[] = {TypeInterface::EH_STRICT,
                                               TypeInterface::EH_LOAD_CHECK,
                                               TypeInterface::EH_REPAIR, TypeInterface::EH_IMPORT};

// Classes of the validation cases.
const char kSchema[] =
    "<schema>"
    "<enum id='Color' type='str'><option id='r'>Red</option><option id='g'>Green</option></enum>"
    "<class id='Inner'><field id='count' type='int' min='0' max='9'>"
    "<default><val>1</val></default></field></class>"
    "<class id='Share'><field id='name' type='str'/>"
    "<field id='size' type='int'><default><val>0</val></default></field></class>"
    "<class id='BigShare' extends='Share'><field id='quota' type='int' mandatory='false'/></class>"
    "<class id='Base'><meta id='abstract'/><field id='x' type='int' mandatory='false'/></class>"
    "<class id='Impl' extends='Base'/>"
    "<class id='Node'><meta id='abstract'/><meta id='defaultClass'>Folder</meta>"
    "<field id='name' type='str'/></class>"
    "<class id='Folder' extends='Node'><field id='children' type='Node[]' primaryKey='name' "
    "mandatory='false'/></class>"
    "<class id='Loose'><meta id='abstract'/><meta id='defaultClass'>Other</meta></class>"
    "<class id='Conf'>"
    "<field id='port' type='int' min='1' max='65535'><default><val>80</val></default></field>"
    "<field id='host' type='str'><default><val>localhost</val></default></field>"
    "<field id='color' type='Color'><default><val>Red</val></default></field>"
    "<field id='note' type='str' mandatory='false'/>"
    "<field id='inner' type='Inner'/>"
    "<field id='shares' type='Share[]' primaryKey='name'/>"
    "<field id='base' type='Base' mandatory='false'/>"
    "<field id='tags' type='str[]' mandatory='false'/>"
    "<field id='items' type='Share[]' mandatory='false'/>"
    "<method id='start' param='Inner'/><method id='stop'/>"
    "</class>"
    "<class id='Other'/>"
    "</schema>";

class SchemaValidation : public ::testing::Test {
protected:
    // The class is looked up in the schema that the first initializer loads, so mSchema has to
    // stay declared before mConf: members are initialized in the order of their declaration.
    SchemaValidation() : mSchema(loadSchema(kSchema)), mConf(mSchema->getClass("Conf")) {}

    // A complete, valid Conf with two shares, read from text as a stored
    // file is (so its list has no index yet).
    static DataSet storedConf() {
        // The optional field items is left out. The first complete walk over this object therefore
        // adds it as a null attribute and reports a change, even where nothing else needs filling
        // in. A test that wants to see one particular change has to validate the object once
        // beforehand.
        return DataSet::fromXML(
            "<obj class='Conf'>"
            "<att id='port'><val>8080</val></att>"
            "<att id='host'><val>nas</val></att>"
            "<att id='color'><val>Green</val></att>"
            "<att id='note'/>"
            "<att id='inner'><obj class='Inner'><att id='count'><val>3</val></att></obj></att>"
            "<att id='shares'><list key='name'>"
            "<obj class='Share'><att id='name'><val>a</val></att><att id='size'><val>1</val></att></obj>"
            "<obj class='Share'><att id='name'><val>b</val></att><att id='size'><val>2</val></att></obj>"
            "</list></att>"
            "<att id='base'/>"
            "<att id='tags'/>"
            "</obj>");
    }

    // Without a context there are no current settings to read, so import mode falls back to
    // repair. Tests of the import behaviour proper pass a second Conf as context.
    bool validate(DataSet& value, TypeInterface::ErrorHandling mode,
                  std::vector<std::string>* messages = nullptr,
                  DataSet context = DataSet()) {
        return mConf->validate(value, nullptr, mode, context, messages);
    }

    std::unique_ptr<Schema> mSchema;
    // Points into the schema and is not owned here; it is valid as long as mSchema lives.
    SchemaClass* mConf;
};

// Runs the same object three times. The first pass fills in what is missing, and the later ones
// must find nothing left to do, which shows that validation settles after one pass and that repair
// leaves a valid object alone.
TEST_F(SchemaValidation, ValidObjectIsCompletedOnlyByUuidsAndIndex) {
    DataSet conf = storedConf();
    EXPECT_TRUE(validate(conf, TypeInterface::EH_STRICT));  // list elements got uuids
    EXPECT_TRUE(conf.get("shares/a").hasUUID());
    // The path picks a list element by its key, here the share whose name is b, and then one of
    // its attributes.
    EXPECT_EQ("2", conf.get("shares/b/size").value());
    EXPECT_FALSE(validate(conf, TypeInterface::EH_STRICT));
    EXPECT_FALSE(validate(conf, TypeInterface::EH_REPAIR));
}

// Three faults in one object: port 0 is below its minimum 1, Blue is no option of Color, and count
// 12 exceeds 9. All must be reported by a single exception, so the walk may not stop at the first
// one.
TEST_F(SchemaValidation, StrictCollectsEveryFaultyField) {
    DataSet conf = storedConf();
    conf.set("port", DataSet("0"));
    conf.set("color", DataSet("Blue"));
    conf.set("inner/count", DataSet("12"));
    try {
        validate(conf, TypeInterface::EH_STRICT);
        FAIL();
    } catch (const DBExceptions& e) {
        DataSet errors = e.toDataSet();
        ASSERT_EQ(3, errors.length());
        // Field name order: color, inner, port.
        EXPECT_EQ("color", errors.get(0).get("name").value());
        EXPECT_EQ("Value Blue is not a valid option for Enum: Color",
                  errors.get(0).get("desc").value());
        // The walk over the Inner object reports count, and the walk over Conf puts the name of
        // its own field in front.
        EXPECT_EQ("inner.count", errors.get(1).get("name").value());
        EXPECT_EQ("Value 12 is greater than the defined maximum 9",
                  errors.get(1).get("desc").value());
        EXPECT_EQ("port", errors.get(2).get("name").value());
        EXPECT_EQ("10", errors.get(2).get("exType").value());
        EXPECT_EQ("0", errors.get(2).get("val").value());
        EXPECT_EQ("int", errors.get(2).get("type").value());
    }
}

// Stored objects usually list their attributes in field order, which the
// walk follows; any other order, a repaired field in between, an empty
// attribute and a missing one must come out the same.
TEST_F(SchemaValidation, AttributeOrderDoesNotChangeTheOutcome) {
    // Listed in field name order, with zzz last as the undeclared one. Color and port hold bad
    // values, host is empty, and base, items and tags are missing. The share brings its own uuid,
    // so that none has to be generated, which would differ between the two objects being compared.
    const char* atts[] = {
        "<att id='color'><val>Blue</val></att>", "<att id='host'/>",
        "<att id='inner'><obj class='Inner'><att id='count'><val>3</val></att></obj></att>",
        "<att id='note'><val>n</val></att>", "<att id='port'><val>0</val></att>",
        "<att id='shares'><list key='name'><obj class='Share' uuid='9d05af96-c65f-445a-aea2-665478c2fb7f'>"
        "<att id='name'><val>a</val></att>"
        "<att id='size'><val>1</val></att></obj></list></att>",
        "<att id='zzz'><val>undeclared</val></att>"};
    // With fieldOrder false the same attributes are written from last to first. The sibling after
    // a checked attribute then belongs to an earlier field, so the walk has to find each next
    // attribute by name.
    auto conf = [&](bool fieldOrder) {
        std::string text = "<obj class='Conf'>";
        for (size_t i = 0; i < sizeof atts / sizeof *atts; ++i)
            text += atts[fieldOrder ? i : sizeof atts / sizeof *atts - 1 - i];
        return DataSet::fromXML(text + "</obj>");
    };
    // Turns a whole run into one text: the result or the error records, then the messages, then
    // the listed attributes. Takes them by name, so the differing attribute order of the two
    // objects does not show up in the comparison.
    auto outcome = [&](DataSet value, TypeInterface::ErrorHandling mode) {
        std::vector<std::string> messages;
        std::string result;
        try {
            result = validate(value, mode, &messages) ? "changed" : "unchanged";
        } catch (const DBExceptions& e) {
            DataSet errors = e.toDataSet();
            for (DataSet::Iterator it = errors.begin(); it != errors.end(); ++it)
                result += (*it).get("name").value() + ": " + (*it).get("desc").value() + "\n";
        }
        for (const std::string& m : messages) result += "\n" + m;
        // A dash marks an attribute that is absent, which keeps it apart from one that exists but
        // is null. Such a difference matters for zzz, which a load check keeps and a completed
        // repair removes.
        for (const char* name : {"color", "host", "inner", "note", "port", "shares", "base", "tags", "zzz"})
            result += std::string("\n") + name + "=" +
                      (value.isExist(name) ? DataSet::toXML(value.getAttribute(name)) : "-");
        return result;
    };
    for (TypeInterface::ErrorHandling mode : kModes)
        EXPECT_EQ(outcome(conf(true), mode), outcome(conf(false), mode)) << mode;
}

TEST_F(SchemaValidation, MissingAttributeGetsItsDefaultInEveryMode) {
    for (TypeInterface::ErrorHandling mode : kModes) {
        DataSet conf = storedConf();
        // Removes the attribute itself; setting it to a null value would instead be an empty
        // mandatory field, which the modes treat differently.
        conf.remove("port");
        EXPECT_TRUE(validate(conf, mode)) << mode;
        EXPECT_EQ("80", conf.get("port").value()) << mode;
        // Remembers the last position before end(), since the loop has no other way to reach the
        // final attribute.
        DataSet::Iterator last;
        for (DataSet::Iterator it = conf.begin(); it != conf.end(); ++it) last = it;
        // Missing attributes are appended in the order in which the walk meets them. Both items
        // and port are missing here, and items comes first by name, so port ends up last.
        EXPECT_STREQ("port", last.getName()) << mode;
    }
}

// Runs one fault, an empty mandatory host, through each mode: strict reports it, a load check
// leaves it empty, repair takes the schema default localhost, and import takes the host of the
// current settings.
TEST_F(SchemaValidation, EmptyMandatoryFieldByMode) {
    DataSet current = storedConf();
    current.set("host", DataSet("current-host"));

    DataSet strict = storedConf();
    strict.set("host", DataSet());
    try {
        validate(strict, TypeInterface::EH_STRICT);
        FAIL();
    } catch (const DBExceptions& e) {
        EXPECT_EQ("Required field is missing", e.toDataSet().get(0).get("desc").value());
        EXPECT_EQ("host", e.toDataSet().get(0).get("name").value());
    }

    DataSet loadCheck = storedConf();
    loadCheck.set("host", DataSet());
    validate(loadCheck, TypeInterface::EH_LOAD_CHECK);
    EXPECT_EQ(DataSet::NullDataSet, loadCheck.get("host"));

    // Created after the strict and load check parts, so the count below covers the repair alone.
    EventRecorder events;
    DataSet repaired = storedConf();
    repaired.set("host", DataSet());
    EXPECT_TRUE(validate(repaired, TypeInterface::EH_REPAIR));
    EXPECT_EQ("localhost", repaired.get("host").value());
    ASSERT_EQ(1u, events.events.size());
    EXPECT_EQ(DBLOG_RESET_FIELD, events.events[0].first);
    EXPECT_EQ("field:Conf.host problem:Required field is missing", events.events[0].second);

    DataSet imported = storedConf();
    imported.set("host", DataSet());
    std::vector<std::string> messages;
    EXPECT_TRUE(validate(imported, TypeInterface::EH_IMPORT, &messages, current));
    EXPECT_EQ("current-host", imported.get("host").value());
    EXPECT_EQ(std::vector<std::string>{"Validation of Conf.host failed (Required field is "
                                       "missing). Keeping current setting."},
              messages);
    // The current settings are the source of the value and must come out unchanged; the walk
    // repairs a copy of them.
    EXPECT_EQ("current-host", current.get("host").value());

    // Keeping the current setting is reported in messages only.
    events.events.clear();
    DataSet quiet = storedConf();
    quiet.set("host", DataSet());
    EXPECT_TRUE(validate(quiet, TypeInterface::EH_IMPORT, nullptr, current));
    EXPECT_EQ("current-host", quiet.get("host").value());
    EXPECT_TRUE(events.events.empty());
}

// Two repairs of different kinds in one object: a port that is no number and an attribute the
// class does not declare. The order of the messages is fixed, because undeclared attributes are
// removed after all fields have been checked.
TEST_F(SchemaValidation, RepairReportsInMessagesInsteadOfEvents) {
    EventRecorder events;
    DataSet conf = storedConf();
    conf.set("port", DataSet("http"));
    conf.set("stale", DataSet("x"));
    std::vector<std::string> messages;
    EXPECT_TRUE(validate(conf, TypeInterface::EH_REPAIR, &messages));
    EXPECT_EQ("80", conf.get("port").value());
    EXPECT_FALSE(conf.isExist("stale"));
    EXPECT_EQ((std::vector<std::string>{
                  "Validation of Conf.port failed (Invalid input - a number was expected). "
                  "Using default setting.",
                  "Remove Conf.stale element - No field with id stale"}),
              messages);
    EXPECT_TRUE(events.events.empty());
}

// The value 99999 is above the maximum 65535 and no context is passed, so the default 80 is used.
// A single message is expected: adding the missing items attribute and giving the shares their
// uuids is not reported.
TEST_F(SchemaValidation, ImportWithoutCurrentSettingRepairs) {
    DataSet conf = storedConf();
    conf.set("port", DataSet("99999"));
    std::vector<std::string> messages;
    EXPECT_TRUE(validate(conf, TypeInterface::EH_IMPORT, &messages));
    EXPECT_EQ("80", conf.get("port").value());
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Validation of Conf.port failed (Value 99999 is greater than the defined maximum "
              "65535). Using default setting.",
              messages[0]);
}

// The new port 0 and the current port -1 are both below the minimum 1, so neither can be kept and
// the default 80 is stored, with one message for the field.
TEST_F(SchemaValidation, ImportFallsBackToDefaultWhenCurrentIsBadToo) {
    DataSet current = storedConf();
    current.set("port", DataSet("-1"));
    DataSet conf = storedConf();
    conf.set("port", DataSet("0"));
    std::vector<std::string> messages;
    EXPECT_TRUE(validate(conf, TypeInterface::EH_IMPORT, &messages, current));
    EXPECT_EQ("80", conf.get("port").value());
    ASSERT_EQ(1u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].find("Using default setting."));
}

// A value of the wrong kind or outside the enum passes here, and the undeclared attribute stays
// too, because a load check ends before the removal step.
TEST_F(SchemaValidation, LoadCheckChecksStructureOnly) {
    DataSet conf = storedConf();
    conf.set("port", DataSet("word"));
    conf.set("color", DataSet("Blue"));
    conf.set("stale", DataSet("x"));
    validate(conf, TypeInterface::EH_LOAD_CHECK);
    EXPECT_EQ("word", conf.get("port").value());
    EXPECT_EQ("Blue", conf.get("color").value());
    EXPECT_TRUE(conf.isExist("stale"));

    // A structural fault ends the check of the object with false.
    DataSet broken = storedConf();
    broken.set("inner", DataSet("not an object"));
    broken.remove("tags");
    // False also stands for an unchanged object, but a walk that got as far as tags would have
    // added it and returned true. The missing attribute confirms that the check stopped at inner.
    EXPECT_FALSE(validate(broken, TypeInterface::EH_LOAD_CHECK));
    EXPECT_FALSE(broken.isExist("tags"));  // fields after "inner" were not visited
}

TEST_F(SchemaValidation, UndeclaredAttributeDroppedOutsideLoadCheck) {
    EventRecorder events;
    for (TypeInterface::ErrorHandling mode :
         {TypeInterface::EH_STRICT, TypeInterface::EH_REPAIR, TypeInterface::EH_IMPORT}) {
        DataSet conf = storedConf();
        // The first pass fills in uuids and the missing items attribute, so that the change
        // reported by the second one can come from the removal of stale alone.
        validate(conf, TypeInterface::EH_STRICT);
        conf.set("stale", DataSet("x"));
        EXPECT_TRUE(validate(conf, mode)) << mode;
        EXPECT_FALSE(conf.isExist("stale")) << mode;
    }
    // Strict mode writes only a debug line; repair and import raise 40005.
    ASSERT_EQ(2u, events.events.size());
    EXPECT_EQ(DBLOG_REMOVE_FIELD, events.events[0].first);
    EXPECT_EQ("field:Conf.stale", events.events[0].second);
}

// An element may name a class that extends the declared element class, and is then checked against
// the fields of its own class, inherited ones included.
TEST_F(SchemaValidation, ClassDispatch) {
    DataSet conf = storedConf();
    DataSet shares = conf.get("shares");
    // Leaves out size, which BigShare inherits from Share, to show that the default 0 is filled in
    // for an inherited field as well.
    DataSet big = DataSet::fromXML(
        "<obj class='BigShare'><att id='name'><val>c</val></att><att id='quota'><val>5</val></att></obj>");
    shares.add(big);
    EXPECT_TRUE(validate(conf, TypeInterface::EH_STRICT));
    EXPECT_EQ("0", conf.get("shares/c/size").value());  // Share's field, filled in
    EXPECT_EQ("5", conf.get("shares/c/quota").value());  // kept: BigShare declares it

    DataSet none;
    struct Case {
        const char* xml;
        DBExTypes kind;
        const char* message;
    } cases[] = {
        {"<obj class='Other'/>", DBEX_TYPE_MISMATCH, "Type mismatch - actual [Other] expected [Share]"},
        {"<obj class='Nope'/>", DBEX_NO_SUCH_ELEMENT, "No class with id Nope"},
        {"<val>x</val>", DBEX_TYPE_MISMATCH, "Type mismatch - actual [val] expected [obj]"},
    };
    // These faults concern the object itself and not one of its fields, so they arrive as a
    // DBException of their own kind instead of a list of records.
    for (const Case& c : cases) {
        DataSet value = DataSet::fromXML(c.xml);
        try {
            mSchema->getClass("Share")->validate(value, nullptr, TypeInterface::EH_STRICT, none,
                                                 nullptr);
            ADD_FAILURE() << c.xml;
        } catch (const DBException& e) {
            EXPECT_EQ(c.kind, e.getExType()) << c.xml;
            EXPECT_STREQ(c.message, e.what());
        }
    }
}

// Base is abstract and names no default class, so an object without a class is refused, while one
// that names the concrete Impl is accepted.
TEST_F(SchemaValidation, AbstractClass) {
    DataSet none;
    SchemaClass* base = mSchema->getClass("Base");
    DataSet classless = DataSet::fromXML("<obj/>");
    try {
        base->validate(classless, nullptr, TypeInterface::EH_STRICT, none, nullptr);
        FAIL();
    } catch (const AbstractClassEx& e) {
        EXPECT_STREQ("Missing object of type Base", e.what());
    }
    DataSet impl = DataSet::fromXML("<obj class='Impl'/>");
    EXPECT_TRUE(base->validate(impl, nullptr, TypeInterface::EH_STRICT, none, nullptr));
    // Impl declares no field of its own; x comes from Base and is added as a null attribute, which
    // is why the validation above reports a change.
    EXPECT_TRUE(impl.isExist("x"));

    // An object without class in a concrete field stays without one.
    DataSet inner = DataSet::fromXML("<obj/>");
    mSchema->getClass("Inner")->validate(inner, nullptr, TypeInterface::EH_STRICT, none, nullptr);
    EXPECT_EQ(nullptr, inner.getClass());
    EXPECT_EQ("1", inner.get("count").value());
}

// The names a and A count as the same key, so the added share collides with the first stored one.
// Without an index the list accepts it, and the clash comes to light during validation.
TEST_F(SchemaValidation, DuplicateKeysInAStoredList) {
    auto withDuplicate = [] {
        DataSet conf = storedConf();
        conf.get("shares").add(DataSet::fromXML(
            "<obj class='Share'><att id='name'><val>A</val></att><att id='size'><val>9</val></att></obj>"));
        return DataSet::fromXML(DataSet::toXML(conf));  // as read from a file: no index
    };
    DataSet strict = withDuplicate();
    try {
        validate(strict, TypeInterface::EH_STRICT);
        FAIL();
    } catch (const DBExceptions& e) {
        // The fault belongs to the list as a whole, so the record carries the field name without a
        // dotted path.
        EXPECT_EQ("shares", e.toDataSet().get(0).get("name").value());
        EXPECT_EQ("6", e.toDataSet().get(0).get("exType").value());
    }
    DataSet loadCheck = withDuplicate();
    // A duplicate key counts as a structural fault, unlike a value out of range, and so it ends
    // the load check.
    EXPECT_FALSE(validate(loadCheck, TypeInterface::EH_LOAD_CHECK));

    // Repair drops only the later duplicate, and says so.
    EventRecorder events;
    DataSet conf = withDuplicate();
    EXPECT_TRUE(validate(conf, TypeInterface::EH_REPAIR));
    DataSet shares = conf.get("shares");
    ASSERT_EQ(2, shares.length());
    EXPECT_EQ("a", shares.get(0).get("name").value());
    EXPECT_EQ("1", shares.get(0).get("size").value());
    EXPECT_EQ("b", shares.get(1).get("name").value());
    EXPECT_EQ("1", conf.get("shares/A/size").value());  // the key index ignores case
    ASSERT_EQ(1u, events.events.size());
    EXPECT_EQ(DBLOG_REMOVE_ARRAY_ELEMENT, events.events[0].first);
    // Compares the beginning of the text only; what follows the problem is left open.
    EXPECT_EQ(0u, events.events[0].second.find("type:Share[] problem:An object already exists"));
}

// The name of a share is mandatory and has no default, so repairing it fails as well. That failure
// leaves the walk over the element, and the list answers it by dropping the whole element and
// keeping its neighbours.
TEST_F(SchemaValidation, BadListElementRemovedInRepair) {
    EventRecorder events;
    DataSet conf = storedConf();
    // A list without key, so that only the class walk sees the elements.
    conf.set("items", conf.get("shares").clone());
    DataSet items = conf.get("items");
    // Placed between b and d, so that the walk must carry on correctly after a removal in the
    // middle.
    items.add(DataSet::fromXML("<obj class='Share'><att id='name'/></obj>"));
    items.add(DataSet::fromXML(
        "<obj class='Share'><att id='name'><val>d</val></att><att id='size'><val>4</val></att></obj>"));
    DataSet reread = DataSet::fromXML(DataSet::toXML(conf));

    std::vector<std::string> messages;
    // A separate copy for the run with messages, because the run with events further down needs
    // the faulty element to be still there.
    DataSet withMessages = reread.clone();
    EXPECT_TRUE(validate(withMessages, TypeInterface::EH_REPAIR, &messages));
    // Two entries for one fault: first the attempt to use the default for name, reported before
    // that default is checked, then the removal of the element after it failed.
    EXPECT_EQ((std::vector<std::string>{
                  "Validation of Share.name failed (Required field is missing). Using default "
                  "setting.",
                  "Removed Share[] element - Required field is missing"}),
              messages);

    EXPECT_TRUE(validate(reread, TypeInterface::EH_REPAIR));
    DataSet list = reread.get("items");
    // Four elements went in, namely a, b, the one without a name and d; three are left, in their
    // old order.
    ASSERT_EQ(3, list.length());
    EXPECT_EQ(nullptr, list.getPrimaryKey());  // the copied "key" is not the schema's
    EXPECT_EQ("a", list.get(0).get("name").value());
    EXPECT_EQ("b", list.get(1).get("name").value());
    EXPECT_EQ("d", list.get(2).get("name").value());
    // The run with messages raised no events, so both come from this second run. They match the
    // two messages above in order.
    ASSERT_EQ(2u, events.events.size());
    EXPECT_EQ(DBLOG_RESET_FIELD, events.events[0].first);
    EXPECT_EQ(DBLOG_REMOVE_ARRAY_ELEMENT, events.events[1].first);
    EXPECT_EQ("type:Share[] problem:Required field is missing", events.events[1].second);
}

// In strict mode a faulty element is not removed but fails the object. The path names the list
// field and the field inside the element; it does not tell which element was meant.
TEST_F(SchemaValidation, BadListElementFailsStrictly) {
    DataSet conf = storedConf();
    conf.get("shares").add(DataSet::fromXML(
        "<obj class='Share'><att id='name'><val>c</val></att><att id='size'><val>big</val></att></obj>"));
    try {
        validate(conf, TypeInterface::EH_STRICT);
        FAIL();
    } catch (const DBExceptions& e) {
        DataSet record = e.toDataSet().get(0);
        EXPECT_EQ("shares.size", record.get("name").value());
    }
}

TEST_F(SchemaValidation, ListWithoutSchemaKeyLosesItsKey) {
    DataSet conf = storedConf();
    conf.set("tags", DataSet::fromXML("<list key=''><val>x</val><val>y</val></list>"));
    DataSet reread = DataSet::fromXML(DataSet::toXML(conf));
    validate(reread, TypeInterface::EH_STRICT);
    // Read from text the list has no index, so there was no key to drop.
    EXPECT_EQ(nullptr, reread.get("tags").getPrimaryKey());

    // Built in memory with a key, in contrast to the list read from text above. The field tags
    // declares no primary key, so validation must take the key away.
    DataSet keyed = DataSet(DataSet::LIST, "", nullptr, false);
    keyed.add(DataSet("x"));
    conf.set("tags", keyed);
    EXPECT_TRUE(validate(conf, TypeInterface::EH_STRICT));
    EXPECT_EQ(nullptr, conf.get("tags").getPrimaryKey());
}

// Covers the three sources of a constructed value: the default declared for a field, as 80 for
// port; the type's default for a mandatory field without one, as for inner and shares; and null
// for optional fields such as note.
TEST_F(SchemaValidation, ConstructBuildsEveryField) {
    DataSet conf = mConf->construct();
    EXPECT_STREQ("Conf", conf.getClass());
    EXPECT_FALSE(conf.hasUUID());
    EXPECT_EQ("80", conf.get("port").value());
    EXPECT_EQ(DataSet::NullDataSet, conf.get("note"));
    EXPECT_EQ(DataSet::NullDataSet, conf.get("base"));
    EXPECT_STREQ("Inner", conf.get("inner").getClass());  // mandatory class field: nested
    EXPECT_EQ("1", conf.get("inner/count").value());
    EXPECT_TRUE(conf.get("shares").isType(DataSet::LIST));  // mandatory list: empty
    EXPECT_EQ(0, conf.get("shares").length());

    std::vector<std::string> names;
    for (DataSet::Iterator it = conf.begin(); it != conf.end(); ++it) names.push_back(it.getName());
    // All fields get an attribute, null ones included, and they follow the order of their names
    // and not the order in the schema text, where port comes first.
    EXPECT_EQ((std::vector<std::string>{"base", "color", "host", "inner", "items", "note", "port",
                                        "shares", "tags"}),
              names);

    // The default objects are copies: changing one leaves the schema alone.
    conf.set("port", DataSet("81"));
    EXPECT_EQ("80", mConf->construct().get("port").value());
}

TEST_F(SchemaValidation, TypeDefaults) {
    EXPECT_TRUE(mConf->getField("shares")->getType().getDefault().isType(DataSet::LIST));
    EXPECT_STREQ("Inner", mConf->getField("inner")->getType().getDefault().getClass());
    // The 80 belongs to the field port, not to its type. The int type by itself has no default and
    // gives null.
    EXPECT_EQ(DataSet::NullDataSet, mConf->getField("port")->getType().getDefault());
}

// The method start takes an Inner, so its argument goes through the same validation as a field:
// count 2 passes, while 20 exceeds the maximum 9 and raises the collected exception.
TEST_F(SchemaValidation, MethodParameters) {
    DataSet good = DataSet::fromXML("<obj class='Inner'><att id='count'><val>2</val></att></obj>");
    DataSet bad = DataSet::fromXML("<obj class='Inner'><att id='count'><val>20</val></att></obj>");
    DataSet anything("whatever");
    EXPECT_NO_THROW(mConf->validate("start", &good));
    EXPECT_THROW(mConf->validate("start", &bad), DBExceptions);
    try {
        // The method is found although the case differs, and the message shows its name as the
        // schema spells it.
        mConf->validate("START", nullptr);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ("Method start expects a parameter", e.what());
    }
    // For a method declared without a parameter, an argument is accepted as readily as none.
    EXPECT_NO_THROW(mConf->validate("stop", &anything));
    EXPECT_NO_THROW(mConf->validate("stop", nullptr));
    EXPECT_THROW(mConf->validate("pause", nullptr), NoSuchElementEx);
}

TEST_F(SchemaValidation, NonObjectForClassFieldInStrictMode) {
    DataSet conf = storedConf();
    conf.set("inner", DataSet("text"));
    try {
        validate(conf, TypeInterface::EH_STRICT);
        FAIL();
    } catch (const DBExceptions& e) {
        // The value of inner itself is at fault and no field inside it was reached, so the name
        // has no dotted part, unlike inner.count for a bad count.
        EXPECT_EQ("inner", e.toDataSet().get(0).get("name").value());
        EXPECT_EQ("3", e.toDataSet().get(0).get("exType").value());
    }
}

}  // namespace

// An abstract class that names a default class reads its unnamed objects as
// that class, to any depth; they stay unnamed. A default class that does not
// extend it is no way around the rule.
TEST_F(SchemaValidation, AbstractClassWithADefaultClass) {
    DataSet none;
    // Three levels of unnamed objects, docs, work and 2024, plus media, which names its class. The
    // field children holds elements of type Node again, so the default class is applied anew at
    // every level.
    DataSet tree = DataSet::fromXML(
        "<obj><att id='name'><val>docs</val></att><att id='children'><list>"
        "<obj><att id='name'><val>work</val></att><att id='children'><list>"
        "<obj><att id='name'><val>2024</val></att></obj></list></att></obj>"
        "<obj class='Folder'><att id='name'><val>media</val></att></obj></list></att></obj>");
    EXPECT_TRUE(mSchema->getClass("Node")->validate(tree, nullptr, TypeInterface::EH_STRICT, none,
                                                    nullptr));
    EXPECT_EQ(nullptr, tree.getClass());
    // The path steps through two lists by key, which works because the walk has read the unnamed
    // objects as Folder, whose children are keyed by name.
    EXPECT_EQ("2024", tree.get("children/work/children/2024/name").value());
    EXPECT_EQ(nullptr, tree.get("children/work").getClass());
    EXPECT_STREQ("Folder", tree.get("children/media").getClass());

    DataSet loose = DataSet::fromXML("<obj/>");
    try {
        // Loose names Other as its default class, but Other does not extend it, so the object is
        // refused just as if no default class were given.
        mSchema->getClass("Loose")->validate(loose, nullptr, TypeInterface::EH_STRICT, none, nullptr);
        FAIL();
    } catch (const AbstractClassEx& e) {
        EXPECT_STREQ("Missing object of type Loose", e.what());
    }
}
