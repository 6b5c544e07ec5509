/*
 * Checks how DataSet values are cloned, compared, diffed and joined. Small helpers build lists
 * without a key and flatten a result list into one string such as "ann;bob;", so a whole outcome
 * fits in one check. The tests build two nearly equal trees and look at how elements are paired:
 * by primary key, by UUID when the last argument is true, or by text for scalars. Failures go
 * through dbFailure, which yields the message, or "no exception" when nothing was thrown.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "db/DataSet.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

DataSet scalarList(std::initializer_list<const char*> texts) {
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    for (const char* t : texts) list.add(DataSet(t));
    return list;
}

DataSet newList() {
    return DataSet(DataSet::LIST, nullptr, nullptr, false);
}

// A null field reads the elements' own scalar text. Each name is followed by ';', so order, count
// and duplicates all show in the result.
std::string names(const DataSet& list, const char* field) {
    std::string out;
    for (auto it = list.begin(); it != list.end(); ++it)
        out += (field ? (*it).get(field).value() : (*it).value()) + ";";
    return out;
}

}  // namespace

TEST(DataSetCompare, CloneOfAnInnerValue) {
    DataSet top = makeObject("A", {{"x", "1"}});
    // set() creates the missing object inner on its way to y, which gives the test a value that
    // sits below another element.
    top.set("inner/y", DataSet("2"));
    DataSet copy = top.get("inner").clone();
    // The clone has to be the top of its own tree: the later write to y must not reach top, where
    // y stays 2.
    EXPECT_EQ(copy.getElement()->Parent(), nullptr);
    copy.set("y", DataSet("3"));
    EXPECT_EQ(top.get("inner/y").value(), "2");
    EXPECT_EQ(DataSet::NullDataSet.clone(), DataSet::NullDataSet);
}

TEST(DataSetCompare, Equal) {
    DataSet a = makeObject("A", {{"x", "1"}, {"y", "two"}});
    // Attribute order and letter case must both be ignored: y comes first here and holds TWO
    // instead of two.
    DataSet reordered = makeObject("A", {{"y", "TWO"}, {"x", "1"}});
    DataSet extra = makeObject("A", {{"x", "1"}, {"y", "two"}, {"z", "3"}});
    EXPECT_TRUE(a.equal(reordered, false));
    EXPECT_FALSE(a.equal(extra, false));
    EXPECT_FALSE(a.equal(DataSet::NullDataSet, false));
    EXPECT_TRUE(DataSet::NullDataSet.equal(DataSet::NullDataSet, false));
    EXPECT_FALSE(a.equal(DataSet("1"), false));

    // Both clones have the same content but get different UUIDs, so only the comparison that looks
    // at UUIDs may tell them apart.
    DataSet u1 = a.clone(), u2 = a.clone();
    u1.generateUUID();
    u2.generateUUID();
    EXPECT_FALSE(u1.equal(u2, true));
    EXPECT_TRUE(u1.equal(u2, false));
    EXPECT_TRUE(a.equal(u1, true));  // no UUID on this side: not compared
    DataSet upper = u1.clone();
    // Puts the same UUID in capitals straight into the element, as generateUUID() leaves an
    // existing one alone. Both spellings count as one UUID.
    std::string text = u1.getUUIDstr();
    for (char& c : text) c = toupper(c);
    upper.getElement()->SetAttribute("uuid", text);
    EXPECT_TRUE(u1.equal(upper, true));

    // Keyed lists are paired by key, so position doesn't matter, but a role given to one ann alone
    // does.
    DataSet users = makeUsers({"ann", "bob"});
    DataSet reversed = makeUsers({"bob", "ann"});
    EXPECT_TRUE(users.equal(reversed, false));
    reversed.get("ann").set("role", DataSet("x"));
    EXPECT_FALSE(users.equal(reversed, false));

    DataSet plain = newList(), plain2 = newList();
    plain.add(makeObject("U", {{"name", "a"}}));
    plain2.add(makeObject("U", {{"name", "a"}}));
    EXPECT_FALSE(plain.equal(plain2, false));  // no key: no counterpart
    // add() gave the object in plain a UUID and the clone keeps it, so pairing by UUID works where
    // there is no key.
    DataSet byUuid = plain.clone();
    EXPECT_TRUE(plain.equal(byUuid, true));
}

TEST(DataSetCompare, EqualScalarListsPairOneToOne) {
    // In the first case x stands twice on one side: a search that used the same match twice would
    // find a partner for both. The texts with '=' matter because query() would read a=b as field a
    // with the value b.
    struct Case { DataSet a, b; bool equal; } cases[] = {
        {scalarList({"x", "x"}), scalarList({"x", "y"}), false},
        {scalarList({"x", "y"}), scalarList({"y", "X"}), true},
        {scalarList({"a=b"}), scalarList({"a=b"}), true},
        {scalarList({"a=b"}), scalarList({"c"}), false},
        {scalarList({"=", "x"}), scalarList({"x", "="}), true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.a.equal(c.b, false), c.equal) << DataSet::toXML(c.a) << DataSet::toXML(c.b);
        // Swapping the sides catches a check that only looks from one list into the other.
        EXPECT_EQ(c.b.equal(c.a, false), c.equal);
    }
}

TEST(DataSetCompare, GetDifferences) {
    DataSet a = makeObject("A", {{"a", "1"}, {"b", "2"}, {"same", "s"}});
    DataSet b = makeObject("A", {{"same", "s"}, {"a", "9"}, {"c", "3"}});
    // The entry already in the vector shows that old output is dropped.
    std::vector<std::string> out{"stale"};
    EXPECT_EQ(a.getDifferences(b, out, false), 3);
    // a differs in value, b exists only on this side and c only on the other. Names found from
    // this side come first, then those that only the other has.
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(a.getDifferences(a, out, false), 0);
    // An object against a list gives -1, which keeps "not comparable" apart from 0 for "no
    // differences".
    EXPECT_EQ(a.getDifferences(newList(), out, false), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(dbFailure([] { DataSet::NullDataSet.numAtrributes(); }), "Null value access");
}

TEST(DataSetCompare, CompareLists) {
    DataSet before = makeUsers({"ann", "bob", "cid"});
    DataSet after = before.clone();
    // ann, bob and dan each stand for one kind of change; cid stays as it is and must not be
    // reported.
    after.removeByPrimaryKey("ann");
    after.get("bob").set("role", DataSet("admin"));
    after.add(makeObject("User", {{"name", "dan"}}));
    DataSet onlyInOther = newList(), onlyInThis = newList(), changedThis = newList(),
            changedOther = newList();
    before.compareLists(after, onlyInOther, onlyInThis, changedThis, changedOther, false);
    EXPECT_EQ(names(onlyInThis, "name"), "ann;");
    EXPECT_EQ(names(onlyInOther, "name"), "dan;");
    EXPECT_EQ(names(changedThis, "name"), "bob;");
    // A changed element is delivered from both sides, and the role exists only in the other
    // version.
    EXPECT_EQ(changedOther.get(0).get("role").value(), "admin");

    // The clone kept the UUIDs of before, and dan got one of its own from add(), so pairing by
    // UUID gives the same split.
    DataSet o2 = newList(), t2 = newList(), c2 = newList(), c3 = newList();
    before.compareLists(after, o2, t2, c2, c3, true);
    EXPECT_EQ(names(t2, "name"), "ann;");
    EXPECT_EQ(names(o2, "name"), "dan;");

    // Lists without a key are accepted while empty. The second call then reports everything in
    // before as present only in the other list.
    DataSet empty = newList(), empty2 = newList();
    DataSet o3 = newList(), t3 = newList(), c4 = newList(), c5 = newList();
    empty.compareLists(empty2, o3, t3, c4, c5, false);
    empty.compareLists(before, o3, t3, c4, c5, false);
    EXPECT_EQ(names(o3, "name"), "ann;bob;cid;");

    DataSet plain = newList();
    plain.add(makeObject("U", {{"name", "a"}}));
    // The list plain fails when pairing is by key and passes when it is by UUID, because add()
    // gave its object a UUID.
    struct Case { std::function<void()> op; const char* message; } cases[] = {
        {[&] { plain.compareLists(before, o3, t3, c4, c5, false); }, "No such attribute Primary Key"},
        {[&] { scalarList({"x"}).compareLists(before, o3, t3, c4, c5, false); },
         "Type mismatch - actual [val] expected [obj]"},
        {[&] { before.compareLists(plain, o3, t3, c4, c5, true); }, "no exception"},
        {[&] { DataSet("v").compareLists(before, o3, t3, c4, c5, false); },
         "Type mismatch - actual [val] expected [list]"},
        {[&] { before.compareLists(before, o3, t3, c4, c5, false); }, "no exception"},
        {[&] {
             DataSet null;
             // dan exists only in after, so it belongs in the very output that is null here.
             before.compareLists(after, null, t3, c4, c5, false);
         },
         "Null value access"},
    };
    for (auto& c : cases) EXPECT_EQ(dbFailure(c.op), c.message);
}

TEST(DataSetCompare, CompareScalarLists) {
    DataSet a = scalarList({"x", "a=b", "y"});
    DataSet b = scalarList({"y", "z", "a=b"});
    DataSet onlyInOther = newList(), onlyInThis = newList();
    // y and a=b occur on both sides at different positions, so neither output may hold them.
    a.compareScalarLists(b, onlyInOther, onlyInThis);
    EXPECT_EQ(names(onlyInThis, nullptr), "x;");
    EXPECT_EQ(names(onlyInOther, nullptr), "z;");
}

TEST(DataSetCompare, Join) {
    DataSet users = makeUsers({"ann", "bob"});
    DataSet quotas(DataSet::LIST, "name", nullptr, false);
    quotas.add(makeObject("Quota", {{"name", "bob"}, {"gb", "5"}}));
    std::vector<std::pair<std::string, DataSet>> lists{{"user", users}, {"quota", quotas},
                                                       {"none", newList()}};
    DataSet rows = DataSet::joinListsByPrimaryKey(lists);
    ASSERT_EQ(rows.length(), 2);
    EXPECT_EQ(rows.get(0).get("user/name").value(), "ann");
    // ann has no quota. get() throws for an absent attribute, so a null result means that the row
    // has the attribute without a value.
    EXPECT_EQ(rows.get(0).get("quota"), DataSet::NullDataSet);
    EXPECT_EQ(rows.get(1).get("quota/gb").value(), "5");
    EXPECT_EQ(rows.get(1).get("none"), DataSet::NullDataSet);
    EXPECT_TRUE(rows.get(1).hasUUID());

    std::vector<std::pair<std::string, DataSet>> one{{"user", users}};
    EXPECT_EQ(dbFailure([&] { DataSet::joinListsByPrimaryKey(one); }),
              "At least 2 lists are required for a join");
    // A list with elements but no key is refused, while the empty one above was accepted.
    std::vector<std::pair<std::string, DataSet>> unkeyed{{"user", users}, {"s", scalarList({"x"})}};
    EXPECT_EQ(dbFailure([&] { DataSet::joinListsByPrimaryKey(unkeyed); }),
              "Can't join lists by primary key - list s doesn't contain primary key");
    // The first list decides the rows: it is empty, so the two users in the second yield none.
    std::vector<std::pair<std::string, DataSet>> emptyFirst{{"e", newList()}, {"user", users}};
    EXPECT_EQ(DataSet::joinListsByPrimaryKey(emptyFirst).length(), 0);
}
