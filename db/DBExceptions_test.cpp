/*
 * Checks that the list exception passes by a handler for single errors, keeps its message whatever
 * the list holds, and shares that list instead of copying it. The expected texts and positions
 * come from one helper that builds a list of two records.
 */
#include "db/DBExceptions.h"

#include <gtest/gtest.h>

#include "db/DBException.h"

namespace {

// Order matters: the sharing test expects the port record at index 0 and the junk record at index
// 1.
DataSet twoErrors() {
    DataSet errors(DataSet::LIST, nullptr, nullptr, false);
    DBException first("Value 0 is less than the defined minimum 1", DBEX_INVALID_VALUE, "", "0",
                      "int");
    first.setAtt("port");
    errors.add(first.toDataSet(), -1, false);
    errors.add(NoSuchAttributeEx("junk").toDataSet(), -1, false);
    return errors;
}

TEST(DBExceptionsTest, IsNotCaughtAsADBException) {
    bool caughtAsSingle = false;
    try {
        try {
            // The inner handler would get the first chance at a DBException. The flag stays false
            // because this type matches only the outer handler for the common base.
            throw DBExceptions(twoErrors());
        } catch (const DBException&) {
            caughtAsSingle = true;
        }
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Validation Failed");
        EXPECT_EQ(e.cause(), nullptr);
    }
    EXPECT_FALSE(caughtAsSingle);
}

TEST(DBExceptionsTest, MessageIsFixedWhateverTheListHolds) {
    EXPECT_STREQ(DBExceptions(DataSet(DataSet::LIST, nullptr, nullptr, false)).what(),
                 "Validation Failed");
    EXPECT_STREQ(DBExceptions(twoErrors()).what(), "Validation Failed");
}

TEST(DBExceptionsTest, ToDataSetSharesTheList) {
    DataSet errors = twoErrors();
    DBExceptions all(errors);
    DataSet records = all.toDataSet();
    ASSERT_EQ(records.length(), 2);
    EXPECT_EQ(records.get(0).getAttribute("name").value(), "port");
    EXPECT_EQ(records.get(0).getAttribute("exType").value(), "10");
    EXPECT_EQ(records.get(1).getAttribute("desc").value(), "No such attribute junk");

    // One list: a record added through the caller's handle shows in the
    // exception's, and a copy of the exception shares it too.
    errors.add(NullValueAccessEx().toDataSet(), -1, false);
    DBExceptions copy(all);
    EXPECT_EQ(all.toDataSet().length(), 3);
    EXPECT_EQ(copy.toDataSet().length(), 3);
}

}  // namespace
