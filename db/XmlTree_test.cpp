/*
 * Exercises XmlTree through DataSet: settings trees with nested keyed lists are cloned, stored,
 * removed and replaced, then looked up by key and by position. Both ways must lead to the same
 * node, which shows that an index points into its own tree. Changes to one tree must leave the
 * other as it was. The last test calls the nesting check directly on raw text.
 */
#include "db/XmlTree.h"

#include <gtest/gtest.h>

#include "db/DataSet.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

// A settings object holding a keyed list of users, each with a keyed list
// of groups: indexes two levels deep.
DataSet makeSettings() {
    DataSet settings(DataSet::OBJECT, "Settings", nullptr, false);
    // Keeps the handle to the stored list, not the one passed in: the groups added through it
    // below must show up in settings.
    DataSet users = settings.setAttribute("users", makeUsers({"ann", "bob"}));
    for (const char* who : {"ann", "bob"}) {
        DataSet groups(DataSet::LIST, "", nullptr, false);
        groups.add(DataSet("staff"));
        users.get(who).setAttribute("groups", groups);
    }
    return settings;
}

}  // namespace

// Equality here means the same node, not equal text: both "staff" entries read alike, yet the last
// check wants them to differ. An index copied without remapping would return the source's nodes
// for a key.
TEST(XmlTree, CloneCarriesItsOwnIndexes) {
    DataSet source = makeSettings();
    DataSet copy = source.clone();
    DataSet srcUsers = source.get("users");
    DataSet copyUsers = copy.get("users");
    ASSERT_TRUE(copyUsers.hasIndexes());
    EXPECT_EQ(copyUsers.get("bob"), copyUsers.get(1));
    EXPECT_EQ(copyUsers.getByUUID(srcUsers.get(1).getUUIDstr()), copyUsers.get(1));
    EXPECT_EQ(copy.get("users/ann/groups/staff"), copy.get("users/ann/groups").get(0));
    EXPECT_NE(copy.get("users/ann/groups/staff"), source.get("users/ann/groups/staff"));
}

TEST(XmlTree, CloneAndSourceChangeIndependently) {
    DataSet source = makeSettings();
    DataSet copy = source.clone();
    // The key follows the value: the copy now finds this user under "cid", as the groups line
    // below needs, while the source still knows only "ann".
    copy.get("users/ann/name").setValue("cid");         // re-key in the copy
    copy.get("users").removeByPrimaryKey("bob");        // delete in the copy
    copy.get("users/cid/groups").add(DataSet("wheel"));
    EXPECT_EQ(source.get("users/ann/name").value(), "ann");
    EXPECT_EQ(source.get("users").findByPrimaryKey("cid"), DataSet::NullDataSet);
    EXPECT_EQ(source.get("users/bob"), source.get("users").get(1));
    EXPECT_EQ(source.get("users/ann/groups").length(), 1);

    // And the reverse: the source changed or deleted, the copy still whole.
    DataSet copy2 = source.clone();
    source.get("users/bob/name").setValue("eve");
    source.get("users/ann/groups").removeByName("staff");
    EXPECT_EQ(copy2.get("users/bob"), copy2.get("users").get(1));
    EXPECT_EQ(copy2.get("users").findByPrimaryKey("eve"), DataSet::NullDataSet);
    EXPECT_EQ(copy2.get("users/ann/groups/staff").value(), "staff");
    // Removes ann with her groups, then lets go of the source. An index entry of copy2 still
    // pointing there would now dangle.
    source.get("users").remove(0);
    source = DataSet::NullDataSet;
    EXPECT_EQ(copy2.get("users/ann/groups/staff").value(), "staff");
    EXPECT_EQ(copy2.get("users").length(), 2);
}

TEST(XmlTree, StoredAndRemovedValuesAreCopies) {
    DataSet settings = makeSettings();
    DataSet users = settings.get("users");
    DataSet holder(DataSet::OBJECT, nullptr, nullptr, false);
    DataSet stored = holder.setAttribute("u", users);
    holder.get("u").removeByPrimaryKey("ann");
    EXPECT_EQ(users.length(), 2);
    EXPECT_EQ(users.get("ann"), users.get(0));

    DataSet removed = settings.remove("users");
    EXPECT_EQ(removed.get("bob"), removed.get(1));
    removed.get("bob/groups").removeByName("staff");
    EXPECT_EQ(stored.get("bob/groups").length(), 1);
}

// The new value would be deleted along with the old list if that were removed before the copy is
// made.
TEST(XmlTree, ReplacingAnElementByOneOfItsChildren) {
    DataSet settings = makeSettings();
    DataSet users = settings.get("users");
    // The value lies inside the attribute it replaces.
    settings.setAttribute("users", users.get("ann/groups"));
    EXPECT_EQ(settings.get("users/staff").value(), "staff");
}

TEST(XmlTree, CopyStoredInsideItsOwnSource) {
    DataSet groups(DataSet::LIST, "name", nullptr, false);
    DataSet group = makeObject("Group", {{"name", "g"}, {"tag", "t"}});
    DataSet members(DataSet::LIST, nullptr, nullptr, false);
    members.add(makeUsers({"ann", "bob"}));
    group.setAttribute("members", members);
    groups.add(group);
    groups.add(makeObject("Group", {{"name", "h"}}));
    // The copy lands inside the list it copies, before the rest of it.
    DataSet inner = groups.get("g/members");
    // The list is copied apart before it is linked in, so the copy's own members still hold just
    // the users, at 0. In groups they move to 1.
    inner.add(groups, 0, false);
    DataSet copy = inner.get(0);
    EXPECT_EQ(copy.get("g/members/0/bob/name").value(), "bob");
    EXPECT_EQ(copy.get("h/name").value(), "h");
    // This copy is taken with the earlier one still in place, so its members hold two entries and
    // the users are found at 1.
    inner.set(0, groups);
    EXPECT_EQ(inner.get(0).get("g/members/1/ann/name").value(), "ann");
    EXPECT_EQ(groups.get("g/members/1/ann/name").value(), "ann");
}

TEST(XmlTree, NestingCheck) {
    std::string deep;
    // No end tags are needed: the count refuses at the 129th open element.
    for (int i = 0; i < 200; ++i) deep += "<list>";
    EXPECT_FALSE(XmlTree::nestingWithin(deep, 128));
    struct Case { const char* text; bool within; } cases[] = {
        {"<a><b><c/></b></a>", true},
        {"<a><b><c></c></b></a>", true},
        {"<a><b><c><d>", false},
        {"<a x=\"<b/c\"><!-- <b><c> --><![CDATA[<b><c>]]></a>", true},
        {"<?xml version=\"1.0\"?><a><b/><b/><b/></a>", true},
        {"<a x='1' y=\"'\"/>", true},
        // Stream input ends a tag at its first ">", quoted or not.
        {"<a x=\"<b><c><d>\"/>", false},
        {"<a x=\"/>\"><b x=\"/>\"><c x=\"/>\"><d x=\"/>\">", false},
        // And any processing instruction but the declaration, too.
        {"<?pi ><a><b><c><d>?>", false},
        {"<?xml version='1.0' ><a><b><c><d>'?>", false},
        {"<!--><a><b><c><d>-->", false},
    };
    // With limit 3, a fourth open element fails; a self-closing one adds no depth. In the "/>"
    // case each tag would look self-closing at its first ">", giving depth 0, so the open quote
    // itself is refused.
    for (const auto& c : cases) EXPECT_EQ(XmlTree::nestingWithin(c.text, 3), c.within) << c.text;
}
