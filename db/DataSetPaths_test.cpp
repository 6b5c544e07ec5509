/*
 * Exercises reading and changing a DataSet tree through slash-separated paths, step vectors, keys,
 * UUIDs, positions and iterators. makeTree gives a test a fresh tree, so a change in one test does
 * not reach another. Handles from get refer into the tree, and a change made through such a handle
 * shows up in later reads from the top. Failures are compared as text through dbFailure, so
 * rewording an exception message breaks these tests. For keyed lists the tests also check that the
 * index and the kept length follow the children when they are renamed, replaced or removed.
 */
#include <functional>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "db/DataSet.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

const char* kAbsent = "0f0e0d0c-0b0a-0908-0706-050403020100";

// { a: { b: 1, n: NULL }, users: [ann, bob] keyed by name, plain: [x, y] }
DataSet makeTree() {
    // The tree has one plain value, one null attribute, one list with a key index and one without,
    // so the same path step can be tried against each kind.
    DataSet top(DataSet::OBJECT, "Top", nullptr, false);
    top.set("a/b", DataSet("1"));
    top.set("a/n", DataSet::NullDataSet);
    top.setAttribute("users", makeUsers({"ann", "bob"}));
    DataSet plain(DataSet::LIST, nullptr, nullptr, false);
    plain.add(DataSet("x"));
    plain.add(DataSet("y"));
    top.setAttribute("plain", plain);
    return top;
}

}  // namespace

TEST(DataSetPaths, Reading) {
    DataSet top = makeTree();
    EXPECT_EQ(top.get(""), top);
    EXPECT_EQ(top.get("/"), top);
    // Empty steps are dropped, so leading, doubled and trailing slashes do not matter.
    EXPECT_EQ(top.get("//a///b/"), top.get("a/b"));
    EXPECT_EQ(top.get("a/b").value(), "1");
    EXPECT_EQ(top.get("a/n"), DataSet::NullDataSet);
    EXPECT_EQ(top.get("plain/1").value(), "y");
    // A step into a list may be a position, a key value or a UUID; bob was added second, so his
    // key and position 1 lead to the same element.
    EXPECT_EQ(top.get(std::string("users/bob")), top.get("users").get(1));
    std::string bobUuid = top.get("users/bob").getUUIDstr();
    EXPECT_EQ(top.get("users/" + bobUuid), top.get("users/bob"));
    // A well-formed UUID that is not in the list gives null, whereas an unknown key value such as
    // zed below throws.
    EXPECT_EQ(top.get(std::string("plain/") + kAbsent), DataSet::NullDataSet);
    // The number is how many leading steps to skip: proc and x go, a/b is left. With nothing left
    // the result is the object itself, and with fewer steps than the number the call throws, as
    // "/a" with 2 shows further down.
    EXPECT_EQ(top.getSubPath("/proc/x/a/b", 2), top.get("a/b"));
    EXPECT_EQ(top.getSubPath("/proc/x", 2), top);

    // The names are digits, to tell key from position: 7 finds the element at position 1, while 1
    // fails although that position is filled.
    DataSet numbered = makeUsers({"0", "7"});
    EXPECT_EQ(numbered.getByKey(7), numbered.get(1));
    EXPECT_EQ(dbFailure([&] { numbered.getByKey(1); }), "No object exists with the name 1");

    // A null may be the end of a path but not a step on the way. Positions run from 0 to length -
    // 1, so in the two-element list 2 is already out of bounds, and negative positions do not
    // count from the end.
    struct Case { const char* path; const char* message; } cases[] = {
        {"a/n/x", "Null value access"},
        {"a/zz", "No such attribute zz"},
        {"a/b/c", "Type mismatch - actual [val] expected [obj]"},
        {"plain/2", "Index out of bound - index [2] bound [2]"},
        {"plain/-1", "Index out of bound - index [-1] bound [2]"},
        {"plain/abc", "Type mismatch - actual [string] expected [int or UUID or primaryKey]"},
        {"users/zed", "No object exists with the name zed"},
    };
    for (const auto& c : cases) EXPECT_EQ(dbFailure([&] { top.get(c.path); }), c.message) << c.path;
    EXPECT_EQ(dbFailure([&] { DataSet::NullDataSet.get(""); }), "Null value access");
    EXPECT_EQ(dbFailure([&] { top.getSubPath("/a", 2); }), "Invalid attribute ");
    std::vector<std::string> steps{"a"};
    EXPECT_EQ(dbFailure([&] { top.advancePath(steps, 2); }), "Invalid attribute ");
    EXPECT_TRUE(top.isExist("a"));
    EXPECT_FALSE(top.isExist("zz"));
    // isExist asks about attributes, so on a list it throws instead of answering false; length in
    // turn refuses an object.
    EXPECT_EQ(dbFailure([&] { top.get("plain").isExist("x"); }),
              "Type mismatch - actual [list] expected [obj]");
    EXPECT_EQ(dbFailure([&] { top.length(); }), "Type mismatch - actual [obj] expected [list]");
}

TEST(DataSetPaths, SettingCreatesObjectsButNeverListElements) {
    DataSet top(DataSet::OBJECT, nullptr, nullptr, false);
    // Neither a nor b exists yet, so set makes both on the way to c, as objects without class or
    // UUID.
    DataSet stored = top.set("a/b/c", DataSet("v"));
    EXPECT_EQ(stored, top.get("a/b/c"));
    EXPECT_EQ(top.get("a").getClass(), nullptr);
    EXPECT_FALSE(top.get("a/b").hasUUID());

    top.set("x", DataSet("1"));
    top.set("a", DataSet("2"));  // replaced, and moved to the end
    auto it = top.begin();
    EXPECT_STREQ(it.getName(), "x");
    EXPECT_STREQ((++it).getName(), "a");

    // A null attribute on the way is turned into an object, so n/m can be stored below it; compare
    // reading a/n/x, which throws.
    top.set("n", DataSet::NullDataSet);
    top.set("n/m", DataSet("3"));
    EXPECT_EQ(top.get("n/m").value(), "3");

    // The name __class__ sets the class of the object instead of adding an attribute, and the call
    // returns the object itself. The new class must be a scalar; n has become an object by now and
    // is refused.
    EXPECT_EQ(top.set("__class__", DataSet("Cls")), top);
    EXPECT_STREQ(top.getClass(), "Cls");
    EXPECT_EQ(dbFailure([&] { top.set("__class__", top.get("n")); }),
              "Type mismatch - actual [obj] expected [val]");

    DataSet tree = makeTree();
    DataSet value = makeObject("User", {{"name", "bob"}, {"age", "3"}});
    // Replacing a list element hands back the value passed in, not the element now in the tree. To
    // go on changing the tree, fetch the element again.
    DataSet returned = tree.set("users/bob", value);
    EXPECT_EQ(returned, value);
    EXPECT_NE(returned, tree.get("users/bob"));
    EXPECT_EQ(tree.get("users/bob/age").value(), "3");
    // An unknown key is not created on the way, unlike a missing attribute, and the list keeps its
    // two elements.
    EXPECT_EQ(dbFailure([&] { tree.set("users/zed/age", DataSet("1")); }),
              "No object exists with the name zed");
    EXPECT_EQ(tree.get("users").length(), 2);
    tree.set("plain/0", DataSet("z"));
    EXPECT_EQ(tree.get("plain/0").value(), "z");
    // The list has no key index, so the last step must be a number when writing.
    EXPECT_EQ(dbFailure([&] { tree.set("plain/q", DataSet("z")); }),
              "Type mismatch - actual [string] expected [int]");
    EXPECT_EQ(dbFailure([&] { tree.setAttribute("", DataSet("z")); }), "Invalid attribute ");
    EXPECT_EQ(dbFailure([&] { tree.set("", DataSet("z")); }), "Invalid attribute \"\"");

    DataSet b = tree.get("a/b");
    // With no steps, set replaces the element the handle stands for, in its place in the tree, so
    // the new value is seen from the top as well.
    std::vector<std::string> none;
    DataSet nine("9");
    DataSet replaced = b.set(none, nine);
    EXPECT_EQ(replaced, tree.get("a/b"));
    EXPECT_EQ(tree.get("a/b").value(), "9");
}

TEST(DataSetPaths, SettingRefusesToNestBeyondWhatXmlCanHold) {
    std::string deep, fits;
    // Far over the limit, so a set that went down the path by recursion before checking the depth
    // could exhaust the stack.
    for (int i = 0; i < 100000; ++i) deep += "a/";
    // Each step costs two XML levels, an obj and its att. With a limit of 128 the loop runs 62
    // times; with x that is 63 steps, or 126 levels, and the val makes 127. One step more would
    // need 129.
    for (unsigned i = 0; i + 2 < DataSet::MAX_XML_DEPTH / 2; ++i) fits += "a/";
    DataSet top(DataSet::OBJECT, nullptr, nullptr, false);
    EXPECT_EQ(dbFailure([&] { top.set((deep + "x").c_str(), DataSet("1")); }),
              "Invalid path - elements nested deeper than 128 levels");
    top.set((fits + "x").c_str(), DataSet("1"));
    // Reading applies the same limit, so whatever set accepts must also survive being printed and
    // parsed.
    EXPECT_EQ(DataSet::fromXML(DataSet::toXML(top)).get(fits + "x").value(), "1");
    EXPECT_EQ(dbFailure([&] { top.set((fits + "a/x").c_str(), DataSet("1")); }),
              "Invalid path - elements nested deeper than 128 levels");
}

TEST(DataSetPaths, SettingTheKeyMovesTheElementInTheIndex) {
    DataSet users = makeUsers({"ann", "bob"});
    // The change is made through a handle to the element, not through the list, and the list's
    // index must still drop ann and find cid.
    users.get("ann").setAttribute("name", DataSet("cid"));
    EXPECT_EQ(users.findByPrimaryKey("ann"), DataSet::NullDataSet);
    EXPECT_EQ(users.get("cid"), users.get(0));
    EXPECT_EQ(dbFailure([&] { users.get("cid").setAttribute("name", DataSet("bob")); }),
              "An object already exists with the same name (bob)");

    // Replacing the element itself through an empty path keeps the index.
    DataSet bob = users.get("bob");
    std::vector<std::string> none;
    DataSet newBob = makeObject("User", {{"name", "dan"}});
    bob.set(none, newBob);
    EXPECT_EQ(users.findByPrimaryKey("bob"), DataSet::NullDataSet);
    EXPECT_EQ(users.get("dan"), users.get(1));
}

TEST(DataSetPaths, Adding) {
    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    // Position -1 appends, and add returns the position the element got.
    EXPECT_EQ(list.add(DataSet("a"), -1, false), 0);
    list.remove(0);
    // Position 0 is accepted in an empty list. Otherwise a position equal to the length is
    // refused, as the next failure shows with 2 in a list of two; appending needs -1.
    EXPECT_EQ(list.add(DataSet("a"), 0, false), 0);
    EXPECT_EQ(list.add(DataSet("b"), -1, false), 1);
    EXPECT_EQ(dbFailure([&] { list.add(DataSet("c"), 2, false); }),
              "Index out of bound - index [2] bound [2]");
    EXPECT_EQ(list.add(DataSet("c"), 0, false), 0);
    EXPECT_EQ(list.get(0).value(), "c");
    EXPECT_EQ(dbFailure([&] { list.add(DataSet::NullDataSet); }), "Null value access");

    DataSet obj(DataSet::OBJECT, "A", nullptr, false);
    // The object gets its UUID on being added, and the caller's handle shows the same one as the
    // stored element.
    list.add(obj);
    EXPECT_TRUE(obj.hasUUID());
    EXPECT_STREQ(list.get(3).getUUIDstr(), obj.getUUIDstr());
    DataSet bare(DataSet::OBJECT, "A", nullptr, false);
    // With true as the last argument the object stays without a UUID, and the list element records
    // that in its noUUID attribute.
    list.add(bare, -1, true);
    EXPECT_FALSE(bare.hasUUID());
    EXPECT_STREQ(list.getElement()->Attribute("noUUID"), "1");

    DataSet top = makeTree();
    std::vector<std::string> steps{"users"};
    top.add(steps, makeObject("User", {{"name", "cid"}}));
    EXPECT_EQ(top.get("users").length(), 3);
    // The clash is reported once the element is in the list, so the length below is 4: ann, bob
    // and two cid.
    EXPECT_EQ(dbFailure([&] { top.add(steps, makeObject("User", {{"name", "cid"}})); }),
              "An object already exists with the same name (cid)");
    EXPECT_EQ(top.get("users").length(), 4);
}

TEST(DataSetPaths, Removing) {
    DataSet top = makeTree();
    // The removed part stays usable through the returned handle.
    EXPECT_EQ(top.remove("a").get("b").value(), "1");
    top.set("n", DataSet::NullDataSet);
    // Removing a null attribute returns null and does take it away: the second try throws because
    // the name is gone.
    EXPECT_EQ(top.remove("n"), DataSet::NullDataSet);
    EXPECT_EQ(dbFailure([&] { top.remove("n"); }), "No such attribute n");

    std::string annUuid = top.get("users/ann").getUUIDstr();
    std::vector<std::string> byKey{"users", "ann"};
    DataSet ann = top.remove(byKey);
    EXPECT_STREQ(ann.getUUIDstr(), annUuid.c_str());
    EXPECT_EQ(top.get("users").getByUUID(annUuid.c_str()), DataSet::NullDataSet);
    std::vector<std::string> none;
    EXPECT_EQ(dbFailure([&] { top.remove(none); }), "Invalid attribute ");
    std::vector<std::string> bad{"plain", "q"};
    EXPECT_EQ(dbFailure([&] { top.remove(bad); }), "Type mismatch - actual [string] expected [int]");
    // An absent UUID makes remove throw, where get returns null for it.
    std::vector<std::string> absent{"plain", kAbsent};
    EXPECT_EQ(dbFailure([&] { top.remove(absent); }), "Null value access");
    std::vector<std::string> byPosition{"plain", "1"};
    EXPECT_EQ(top.remove(byPosition).value(), "y");

    DataSet scalars(DataSet::LIST, nullptr, nullptr, false);
    for (const char* s : {"x", "y", "x"}) scalars.add(DataSet(s));
    // Two matches come back together in a list; in the keyed list below the one match comes back
    // as the element itself.
    DataSet gone = scalars.removeByName("x");
    EXPECT_EQ(gone.length(), 2);
    EXPECT_EQ(scalars.length(), 1);
    DataSet users = makeUsers({"ann", "bob"});
    EXPECT_EQ(users.removeByName("bob").get("name").value(), "bob");
    EXPECT_EQ(users.length(), 1);
}

TEST(DataSetPaths, RemovingUnderIterators) {
    DataSet users = makeUsers({"a", "b", "c"});
    int visited = 0;
    // The iterator must be taken from the result of remove, since the old one stands on an element
    // that is gone. The bound of 10 ends the loop should the iterator fail to advance.
    for (auto it = users.begin(); it != users.end() && visited < 10; ++visited) it = users.remove(it);
    EXPECT_EQ(visited, 3);
    EXPECT_EQ(users.length(), 0);
    EXPECT_EQ(users.findByPrimaryKey("a"), DataSet::NullDataSet);

    DataSet other = makeUsers({"x"});
    users.add(makeObject("User", {{"name", "y"}}));
    // An iterator from another list is refused by both calls, each with its own message.
    EXPECT_EQ(dbFailure([&] { users.remove(other.begin()); }), "Illegal erase by iterator");
    EXPECT_EQ(dbFailure([&] { users.removeElem(other.begin()); }),
              "removeElem: trying to delete a child from the wrong parent");

    DataSet obj = makeObject("A", {{"keep", "1"}, {"drop", "2"}});
    auto it = obj.begin();
    ++it;
    // drop was the last attribute, so the iterator after it equals end().
    EXPECT_EQ(obj.removeElem(it), obj.end());
    EXPECT_EQ(obj.numAtrributes(), 1);
}

// The length an indexed list keeps must follow every way its children
// change, and agree with a count of them.
TEST(DataSetPaths, KeptLengthFollowsEveryChange) {
    // Counts by walking the children, independent of the number the index keeps.
    auto counted = [](const DataSet& list) {
        int n = 0;
        for (DataSet::Iterator it = list.begin(); it != list.end(); ++it) ++n;
        return n;
    };
    DataSet users = makeUsers({"a", "b", "c"});
    // The steps build on one another, so their order matters. From a, b, c the list becomes d a b
    // c, d b c, d b, e b, b, b again and b f, with lengths 4, 3, 2, 2, 1, 1 and 2.
    std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"add in front", [&] { users.add(makeObject("User", {{"name", "d"}}), 0, false); }},
        {"remove by position", [&] { users.remove(1); }},
        {"remove by key", [&] { users.removeByPrimaryKey("c"); }},
        {"replace by position", [&] { users.set(0, makeObject("User", {{"name", "e"}})); }},
        {"remove by iterator", [&] { users.remove(users.begin()); }},
        {"re-index", [&] { users.createIndex("name", nullptr, false); }},
        {"add at the end", [&] { users.add(makeObject("User", {{"name", "f"}}), -1, false); }},
    };
    for (const auto& step : steps) {
        step.second();
        EXPECT_EQ(users.length(), counted(users)) << step.first;
    }
    // The copy has to keep a count of its own: after g it holds three elements while users still
    // holds two.
    DataSet copy = users.clone();
    copy.add(makeObject("User", {{"name", "g"}}), -1, false);
    EXPECT_EQ(copy.length(), counted(copy));
    EXPECT_EQ(users.length(), counted(users));

    // Read from text the list has no index until one is made; white space
    // between elements is no element.
    DataSet read = DataSet::fromXML("<list key=\"\">\n  <val>x</val>\n  <val>y</val>\n</list>");
    EXPECT_EQ(read.length(), 2);
    // Making the index must count the children already there, or length() would change from 2.
    read.createIndex("", nullptr, false);
    EXPECT_EQ(read.length(), 2);
    EXPECT_EQ(DataSet::toXML(read.get(1)), "<val>y</val>");
    EXPECT_EQ(dbFailure([&] { read.get(2); }), "Index out of bound - index [2] bound [2]");
    EXPECT_EQ(dbFailure([&] { read.get(-1); }), "Index out of bound - index [-1] bound [2]");
}
