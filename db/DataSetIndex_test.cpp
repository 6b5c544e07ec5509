/*
 * Exercises the lookups a DataSet list answers through its key, unique and UUID maps, and the
 * queries built on them. The tests add elements, some of which the index refuses, then check which
 * element each text leads to. A refused element stays in the list, so later positions and lengths
 * count it. Other cases change a key without the index being told and check that removal still
 * clears the old entry. The helper dbFailure turns an exception into its message, or gives "no
 * exception".
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "db/DataSet.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

const char* kUuid = "0f0e0d0c-0b0a-0908-0706-050403020100";

}  // namespace

TEST(DataSetIndex, KeyMapCaseFollowsTheList) {
    DataSet insensitive = makeUsers({"Admin"});
    EXPECT_EQ(dbFailure([&] { insensitive.add(makeObject("User", {{"name", "admin"}})); }),
              "An object already exists with the same name (admin)");
    EXPECT_EQ(insensitive.length(), 2);  // refused but kept
    // The entry still leads to the first element, not to the refused one.
    EXPECT_EQ(insensitive.findByPrimaryKey("ADMIN"), insensitive.get(0));

    // Here the true flag makes the two spellings separate keys, so both are added and ADMIN
    // matches neither.
    DataSet sensitive = makeUsers({"Admin", "admin"}, true);
    EXPECT_EQ(sensitive.findByPrimaryKey("ADMIN"), DataSet::NullDataSet);
    EXPECT_EQ(sensitive.findByPrimaryKey("admin"), sensitive.get(1));
}

TEST(DataSetIndex, LookupsByKeyAndUuid) {
    DataSet users = makeUsers({"ann", "bob"});
    DataSet bob = users.get(1);
    std::string uuid = bob.getUUIDstr();
    // A UUID works in place of a key, because the UUID map is searched after the key map.
    EXPECT_EQ(users.getByPrimaryKey(uuid.c_str(), true), bob);
    std::string upper = uuid;
    for (char& c : upper) c = toupper(c);
    EXPECT_EQ(users.getByUUID(upper.c_str()), bob);
    EXPECT_EQ(users.getByPrimaryKey("zed", false), DataSet::NullDataSet);
    EXPECT_EQ(dbFailure([&] { users.getByPrimaryKey("zed", true); }),
              "No object exists with the name zed");
    EXPECT_EQ(users.getByUUID(nullptr), DataSet::NullDataSet);

    DataSet plain(DataSet::LIST, nullptr, nullptr, false);
    EXPECT_EQ(dbFailure([&] { plain.getByPrimaryKey("k", true); }),
              "Can't access a list with no primary key by name - k");
    // The text brings a key attribute but builds no index, so the list behaves as if it had no
    // key.
    DataSet fromText = DataSet::fromXML("<list key=\"name\"><val>k</val></list>");
    EXPECT_FALSE(fromText.hasIndexes());
    EXPECT_EQ(dbFailure([&] { fromText.getByPrimaryKey("k", true); }),
              "Can't access a list with no primary key by name - k");
    // Asking for a UUID without an index gives null, while asking for a key throws.
    EXPECT_EQ(fromText.getByUUID(kUuid), DataSet::NullDataSet);
}

TEST(DataSetIndex, EntriesRefusedOnTheWayIn) {
    DataSet users = makeUsers({});
    DataSet nullKey(DataSet::OBJECT, "User", nullptr, false);
    // The attribute exists with a null value, which fails differently from noKey, where it is
    // absent.
    nullKey.setAttribute("name", DataSet::NullDataSet);
    DataSet noKey = makeObject("User", {{"login", "x"}});
    DataSet first(DataSet::OBJECT, "User", kUuid, false);
    first.setAttribute("name", DataSet("one"));
    DataSet second(DataSet::OBJECT, "User", kUuid, false);
    second.setAttribute("name", DataSet("two"));
    // The order matters: first has to own the UUID before second can collide with it. All four
    // values stay in the list, at positions 0 to 3.
    struct Case { DataSet value; const char* message; } cases[] = {
        {nullKey, "No such attribute Primary Key"},
        {noKey, "No such attribute name"},
        {first, "no exception"},
        {second, "Duplicate UUID 0f0e0d0c-0b0a-0908-0706-050403020100"},
    };
    for (auto& c : cases) EXPECT_EQ(dbFailure([&] { users.add(c.value); }), c.message);
    // The refused duplicate stays, and so does its key entry.
    EXPECT_EQ(users.getByPrimaryKey("two", false), users.get(3));
    EXPECT_EQ(users.getByUUID(kUuid), users.get(2));

    // An empty key name makes each scalar its own key. It also explains the two spaces in the
    // message, where the name would stand.
    DataSet scalars(DataSet::LIST, "", nullptr, false);
    scalars.add(DataSet("Red"));
    EXPECT_EQ(dbFailure([&] { scalars.add(DataSet("red")); }),
              "An object already exists with the same  (red)");
    EXPECT_EQ(scalars.get("RED"), scalars.get(0));
}

TEST(DataSetIndex, UniqueField) {
    DataSet users(DataSet::LIST, nullptr, nullptr, false);
    users.createIndex("name", "mail", false);
    users.add(makeObject("User", {{"name", "a"}, {"mail", "m@x"}}));
    // The key b is new, but M@X equals m@x in a list that ignores case.
    EXPECT_EQ(dbFailure([&] { users.add(makeObject("User", {{"name", "b"}, {"mail", "M@X"}})); }),
              "An object already exists with the same mail (M@X)");
    users.add(makeObject("User", {{"name", "c"}}));  // no unique value at all
    // Three elements, because the refused b is counted too.
    EXPECT_EQ(users.length(), 3);
}

TEST(DataSetIndex, RemovingARefusedElementKeepsTheOthersEntries) {
    DataSet users = makeUsers({"ann"});
    DataSet ann = users.get(0);
    EXPECT_NE(dbFailure([&] { users.add(makeObject("User", {{"name", "ann"}})); }), "no exception");
    // Erasing by text alone would drop the first ann's key entry here and leave her in the list
    // but impossible to find.
    users.remove(1);  // the refused copy, which holds the same key text
    EXPECT_EQ(users.findByPrimaryKey("ann"), ann);
    EXPECT_EQ(users.getByUUID(ann.getUUIDstr()), ann);
}

TEST(DataSetIndex, CreateAndResetIndex) {
    DataSet users = makeUsers({"ann"});
    std::string uuid = users.get(0).getUUIDstr();
    users.resetPrimaryKey();
    EXPECT_EQ(users.getPrimaryKey(), nullptr);
    // This throws although false was passed: the flag covers a missing element, not a missing key.
    EXPECT_NE(dbFailure([&] { users.getByPrimaryKey("ann", false); }), "no exception");
    // Resetting the key leaves the UUID map as it was.
    EXPECT_EQ(users.getByUUID(uuid.c_str()), users.get(0));

    users.createIndex("name", nullptr, false);
    // A new index knows nothing of the elements already present until updateIndex() enters them.
    EXPECT_EQ(users.findByPrimaryKey("ann"), DataSet::NullDataSet);
    DataSet ann = users.get(0);
    users.updateIndex(&ann, nullptr);
    EXPECT_EQ(users.findByPrimaryKey("ann"), ann);
}

TEST(DataSetIndex, Uuids) {
    DataSet obj(DataSet::OBJECT, "A", nullptr, false);
    EXPECT_EQ(obj.getUUIDBase64(), "");
    EXPECT_TRUE(obj.generateUUID());
    std::string uuid = obj.getUUIDstr();
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_FALSE(obj.generateUUID());
    EXPECT_EQ(uuid, obj.getUUIDstr());
    // The constructor takes the shortened base64 form as well, so converting there and back must
    // give the same UUID.
    DataSet back(DataSet::OBJECT, "A", obj.getUUIDBase64().c_str(), false);
    EXPECT_EQ(uuid, back.getUUIDstr());
}

TEST(DataSetIndex, Queries) {
    DataSet users = makeUsers({"ann", "bob"});
    users.get("ann").setAttribute("role", DataSet("admin"));
    users.get("bob").setAttribute("role", DataSet("admin"));

    DataSet empty(DataSet::LIST, nullptr, nullptr, false);
    // The same malformed filter fails on a filled list but passes here, since an empty list
    // returns before parsing.
    EXPECT_EQ(empty.query("a=b=c").length(), 0);
    EXPECT_EQ(dbFailure([&] { users.query("a=b=c"); }), "Invalid query filter a=b=c");

    DataSet byKey = users.query("bob");
    ASSERT_EQ(byKey.length(), 1);
    EXPECT_EQ(byKey.get(0).get("name").value(), "bob");
    // The match is a copy, so it is not the same element as the one in users.
    EXPECT_NE(byKey.get(0), users.get(1));
    EXPECT_EQ(users.query("nobody").length(), 0);
    EXPECT_EQ(users.query("role=admin").length(), 2);
    // A scan over an ordinary field respects letter case, even though keys in this list ignore it.
    EXPECT_EQ(users.query("role=ADMIN").length(), 0);
    // An object without the field makes the query fail instead of being skipped.
    EXPECT_EQ(dbFailure([&] { users.query("mail=x"); }), "No such attribute mail");
    EXPECT_EQ(dbFailure([&] { users.querySingle("role=admin"); }),
              "Multiple results match filter role=admin");
    EXPECT_EQ(users.querySingle("role=none"), DataSet::NullDataSet);
    EXPECT_EQ(users.querySingle("ann").get("name").value(), "ann");

    DataSet scalars(DataSet::LIST, nullptr, nullptr, false);
    for (const char* s : {"x", "y", "x"}) scalars.add(DataSet(s));
    // Every matching scalar is returned, including repeated ones.
    EXPECT_EQ(scalars.query("x").length(), 2);
    DataSet objects(DataSet::LIST, nullptr, nullptr, false);
    objects.add(makeObject("User", {{"name", "x"}}));
    // With neither a key nor a field in the filter, there is nothing to compare an object by.
    EXPECT_EQ(objects.query("x").length(), 0);
}

TEST(DataSetIndex, RemovingAnElementTakesEveryEntryOfItsOwn) {
    // Each case leaves an entry under a text the element no longer holds.
    struct Case {
        const char* what;
        // Takes the list by reference because the second case swaps in another one.
        std::function<void(DataSet& list)> stale;
        const char* staleText;
    } cases[] = {
        {"key value replaced through an empty path",
         [](DataSet& list) {
             std::vector<std::string> none;
             DataSet amy("amy");
             // An empty path replaces the scalar itself. Its parent is the name attribute and not
             // the list, so the list's key map still says ann.
             list.get("ann/name").set(none, amy);
         },
         "ann"},
        {"key under a path whose value changed",
         [](DataSet& list) {
             // The key lies two levels down, at the text inside id, so changing it does not touch
             // a direct attribute of the list element.
             DataSet nested(DataSet::LIST, "id/text", nullptr, false);
             DataSet id(DataSet::OBJECT, nullptr, nullptr, false);
             id.setAttribute("text", DataSet("x"));
             DataSet holder = makeObject("Item", {});
             holder.setAttribute("id", id);
             nested.add(holder);
             list = nested;
             list.get("x/id/text").setValue("y");
         },
         "x"},
    };
    for (auto& c : cases) {
        DataSet list = makeUsers({"ann"});
        c.stale(list);
        // Removes by position, because the present key text has no entry.
        list.remove(0);
        // An entry left behind would point at a deleted element, so the old text must lead
        // nowhere.
        EXPECT_EQ(list.findByPrimaryKey(c.staleText), DataSet::NullDataSet) << c.what;
    }

    // A scalar with a uuid has an entry too.
    DataSet scalars(DataSet::LIST, nullptr, nullptr, false);
    scalars.add(DataSet::fromXML(std::string("<val uuid=\"") + kUuid + "\">x</val>"));
    // With no key this takes the path that walks the scalars, which must clear the UUID map too.
    EXPECT_EQ(scalars.removeByName("x").length(), 1);
    EXPECT_EQ(scalars.getByUUID(kUuid), DataSet::NullDataSet);
}
