/*
 * Checks the enum conversions and SchemaEnum validation against a small schema that the fixture
 * loads and makes current, so the short forms can be called without naming it. Further tests hide
 * that schema, load one with a class that uses an enum, or load the daemon's own schema to confirm
 * that its enums have enough options. The two directions are tested apart, since ordinals and
 * positions differ for enums of type "int".
 */
#include "db/Enums.h"

#include <gtest/gtest.h>

#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/SchemaTestSupport.h"

using schematest::ScopedCurrentSchema;
using schematest::loadSchema;
using schematest::wrap;

namespace {

class SchemaEnums : public ::testing::Test {
protected:
    // Level holds numbers that differ from their positions, 10 at 0 and 20 at 1, so a test can
    // tell which of the two a call uses. Loose accepts numbers beyond its one option.
    SchemaEnums()
        : mSchema(loadSchema(wrap(
              "<enum id='Mode' type='str'><option id='d'>Daily</option>"
              "<option id='w'>Weekly</option></enum>"
              "<enum id='Level' type='int'><option id='low'>10</option>"
              "<option id='high'>20</option></enum>"
              "<enum id='Loose' type='int' strict='false'><option id='one'>1</option></enum>"))),
          mCurrent(mSchema.get()) {}

    // Must stay declared before mCurrent: members are built in declaration order, and mCurrent is
    // given this pointer. Destruction runs in reverse, so mCurrent goes while the schema still
    // exists.
    std::unique_ptr<Schema> mSchema;
    ScopedCurrentSchema mCurrent;
};

TEST_F(SchemaEnums, Ordinals) {
    EXPECT_EQ(0, enumOrdinal("Mode", "Daily"));
    // Enum names and option texts match without regard to case.
    EXPECT_EQ(1, enumOrdinal("mode", "weekly"));
    EXPECT_EQ(-1, enumOrdinal("Mode", "Monthly"));
    EXPECT_EQ(-1, enumOrdinal("Nope", "Daily"));
    EXPECT_EQ(-1, enumOrdinalThrows("Mode", "Monthly"));
    try {
        enumOrdinalThrows("Nope", "Daily");
        FAIL();
    } catch (const NoSuchElementEx& e) {
        EXPECT_STREQ("No enum with id Nope", e.what());
    }
    // An "int" enum answers with the number written in the option.
    EXPECT_EQ(20, enumOrdinal("Level", "20"));
    // 1 is the position of "20" but not the number of an option, so it is not found.
    EXPECT_EQ(-1, enumOrdinal("Level", "1"));
}

TEST_F(SchemaEnums, IdsAndStrings) {
    EXPECT_STREQ("w", enumId("Mode", "WEEKLY"));
    EXPECT_EQ(nullptr, enumId("Mode", "Monthly"));
    EXPECT_EQ(nullptr, enumId("Nope", "Daily"));

    EXPECT_EQ("Daily", enumString("Mode", 0));
    EXPECT_EQ("20", enumString("Level", 1));  // by position, also for "int" enums

    std::string text = "untouched";
    EXPECT_TRUE(enumString("Mode", 1, text));
    EXPECT_EQ("Weekly", text);
    text = "untouched";
    for (int ordinal : {-1, 2}) {
        EXPECT_FALSE(enumString("Mode", ordinal, text));
        EXPECT_EQ("untouched", text);
    }
    EXPECT_FALSE(enumString("Nope", 0, text));

    // Level with 20 is the telling case: enumOrdinal yields 20 for that option, but enumString
    // goes by position, where only 0 and 1 exist. For an "int" enum the two calls are therefore
    // not inverses.
    struct Missing {
        const char* enumName;
        int ordinal;
        const char* message;
    } cases[] = {
        {"Mode", 2, "BUG - can't find ordinal2 in enum Mode"},
        {"Mode", -1, "BUG - can't find ordinal-1 in enum Mode"},
        {"Level", 20, "BUG - can't find ordinal20 in enum Level"},
        {"Nope", 0, "BUG - can't find ordinal0 in enum Nope"},
    };
    for (const Missing& m : cases) {
        try {
            enumString(m.enumName, m.ordinal);
            // Reached only when enumString returned instead of throwing; ADD_FAILURE records that
            // and lets the loop go on to the remaining cases.
            ADD_FAILURE() << m.message;
        } catch (const DBException& e) {
            EXPECT_STREQ(m.message, e.what());
            EXPECT_EQ(DBEX_TYPE_MISMATCH, e.getExType());
            EXPECT_EQ("", e.getName());
            EXPECT_EQ(std::to_string(m.ordinal), e.getVal());
            EXPECT_EQ(m.enumName, e.getType());
        }
    }
}

TEST_F(SchemaEnums, ExplicitSchemaNeedsNoCurrentOne) {
    // Hides the fixture's schema for this test, so the short forms below must fail while those
    // given mSchema still work.
    ScopedCurrentSchema none(nullptr);
    EXPECT_EQ(-1, enumOrdinal("Mode", "Daily"));
    EXPECT_THROW(enumOrdinalThrows("Mode", "Daily"), NoSuchElementEx);
    EXPECT_EQ(nullptr, enumId("Mode", "Daily"));
    std::string text;
    EXPECT_FALSE(enumString("Mode", 0, text));
    EXPECT_THROW(enumString("Mode", 0), DBException);

    EXPECT_EQ(1, enumOrdinal(*mSchema, "Mode", "Weekly"));
    EXPECT_EQ(1, enumOrdinalThrows(*mSchema, "Mode", "Weekly"));
    EXPECT_STREQ("d", enumId(*mSchema, "Mode", "Daily"));
    EXPECT_EQ("Weekly", enumString(*mSchema, "Mode", 1));
    EXPECT_TRUE(enumString(*mSchema, "Mode", 0, text));
    EXPECT_EQ("Daily", text);
}

TEST_F(SchemaEnums, Validation) {
    DataSet none;
    struct Case {
        const char* enumName;
        const char* text;
        const char* error;  // null: accepted
    } cases[] = {
        {"Mode", "weekly", nullptr},
        {"Mode", "Monthly", "Value Monthly is not a valid option for Enum: Mode"},
        {"Level", "30", "Value 30 is not a valid option for Enum: Level"},
        {"Level", "ten", "Invalid input - a number was expected"},
        {"Loose", "7", nullptr},  // not strict: the value type alone decides
        {"Loose", "seven", "Invalid input - a number was expected"},
    };
    for (const Case& c : cases) {
        DataSet value(c.text);
        SchemaEnum* e = mSchema->getEnum(c.enumName);
        // The value type is checked strictly in every mode.
        for (TypeInterface::ErrorHandling mode : {TypeInterface::EH_STRICT, TypeInterface::EH_REPAIR}) {
            // Acceptance shows as a false return and rejection as an exception. The check after
            // validate notices an expected error that did not come, and the handler notices one
            // that was not expected.
            try {
                EXPECT_FALSE(e->validate(value, nullptr, mode, none, nullptr));
                EXPECT_EQ(nullptr, c.error) << c.text;
            } catch (const DBException& ex) {
                ASSERT_NE(nullptr, c.error) << c.text << ": " << ex.what();
                EXPECT_STREQ(c.error, ex.what());
            }
        }
    }
    // A null value passes without having to match an option.
    DataSet null;
    EXPECT_FALSE(mSchema->getEnum("Mode")->validate(null, nullptr, TypeInterface::EH_STRICT, none,
                                                    nullptr));
}

TEST_F(SchemaEnums, LoadCheckLeavesEnumFieldsAlone) {
    std::unique_ptr<Schema> s = loadSchema(wrap(
        "<enum id='Mode' type='str'><option id='d'>Daily</option></enum>"
        "<class id='Job'><field id='mode' type='Mode'/></class>"));
    // "Never" is not an option of Mode, yet a load check neither throws nor changes it.
    DataSet job = DataSet::fromXML("<obj class='Job'><att id='mode'><val>Never</val></att></obj>");
    DataSet none;
    EXPECT_FALSE(s->getClass("Job")->validate(job, nullptr, TypeInterface::EH_LOAD_CHECK, none,
                                              nullptr));
    EXPECT_EQ("Never", job.get("mode").value());
}

TEST(DaemonSchemaEnums, OrdinalsTheCodeReliesOn) {
    std::unique_ptr<Schema> loaded = schematest::loadDaemonSchema();
    const Schema& schema = *loaded;
    struct Need {
        const char* enumName;
        int count;  // at least this many options
    } needs[] = {
        {"SessionSource", 10}, {"TaskRunningStatus", 8}, {"ScheduleType", 8},
        {"LogSeverity", 8},    {"LogSourceType", 3},     {"LogTopic", 7},
        {"ChangeAction", 7},   {"EnableDisable", 2},     {"GenericRC", 4},
        {"ManagementRC", 6},   {"AttachFolderRC", 6},    {"CreateFolderRC", 2},
        {"EncryptionMode", 3}, {"FilesLogLevel", 3},     {"SyncMode", 2},
        {"ExecutionMode", 2},  {"BackupConfStatusID", 4}, {"ServicesConnectionState", 6},
        {"OverwriteMode", 3},
    };
    for (const Need& n : needs) {
        std::string text;
        // Ordinals count from 0, so finding count - 1 shows there are enough options: 10 for
        // SessionSource means ordinal 9 must exist. Converting back must give the same number,
        // which an "int" enum like Level would fail, as its position 1 comes back as 20.
        EXPECT_TRUE(enumString(schema, n.enumName, n.count - 1, text)) << n.enumName;
        EXPECT_EQ(n.count - 1, enumOrdinal(schema, n.enumName, text)) << n.enumName;
    }
}

}  // namespace
