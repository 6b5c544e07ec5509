// Backup-set trees as tables: trees built from folder paths, the merge of
// enabled sets into a main backup set (rules inherited, null rules winning,
// leaves equal to their parent pruned), and the pruning itself.

#include "nas/backup/BackupTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/backup/SyncModule.h"
#include "nas/backup/SyncModuleData.h"

namespace {

DataSet paths(std::initializer_list<const char*> list) {
    DataSet l(DataSet::LIST, nullptr, nullptr, false);
    for (const char* p : list) l.add(DataSet(p));
    return l;
}

// A filter rule of its own UUID taking one extension.
DataSet rule(const char* uuid, const char* extension) {
    DataSet r(DataSet::OBJECT, "FilterRule", uuid, false);
    DataSet extensions(DataSet::LIST, nullptr, nullptr, false);
    extensions.add(DataSet(extension));
    r.set("fileExtensions", extensions);
    return r;
}

DataSet rules(std::initializer_list<DataSet> list) {
    DataSet l(DataSet::LIST, nullptr, nullptr, false);
    for (const DataSet& r : list) l.add(r, -1, true);
    return l;
}

// A tree written as text: name, '+' or '-', the rules' extensions in braces
// (none for null rules), then the children in brackets, e.g.
// "root-[docs+{doc}[sub+]]".
std::string text(const DataSet& e) {
    using backupdata::item;
    std::string t = item(e, "name").value("") + (item(e, "isIncluded").boolValue(false) ? "+" : "-");
    // Null rules and an empty list read differently: null writes nothing, an empty list writes
    // "{}".
    DataSet r = item(e, "filterRules");
    if (r != DataSet::NullDataSet) {
        // Only the first extension of each rule is written, which is enough here, as rule() gives
        // each rule just one.
        std::string exts;
        for (DataSet::Iterator it = r.begin(); it != r.end(); ++it)
            exts += (exts.empty() ? "" : ",") + (*it).get("fileExtensions").get(0).value();
        t += "{" + exts + "}";
    }
    // Children are written in list order, so the expected texts check the order as well. Null
    // children leave out the brackets, where an empty list would give "[]".
    DataSet kids = item(e, "children");
    if (kids == DataSet::NullDataSet) return t;
    t += "[";
    for (DataSet::Iterator it = kids.begin(); it != kids.end(); ++it)
        t += (it == kids.begin() ? "" : " ") + text(*it);
    return t + "]";
}

// The tree written as text, the inverse of text() without rules: children
// of an entry in brackets, separated by blanks.
DataSet parse(const std::string& s, size_t& at) {
    // at is shared by the nested calls, and each leaves it just past the entry it read. In "a+[b+
    // c-]" the calls for b and c start at 3 and 6, and the call for a ends with at on 9. A name
    // can hold neither '+' nor '-', since the first of them ends it.
    size_t start = at;
    while (at < s.size() && s[at] != '+' && s[at] != '-') ++at;
    DataSet e(DataSet::OBJECT, "DirEntry", nullptr, false);
    e.set("name", DataSet(s.substr(start, at - start).c_str()));
    // Steps over the mark too, so the next character is the '[' of this entry's children, or the
    // blank or ']' that belongs to its parent.
    e.set("isIncluded", DataSet(s[at++] == '+'));
    if (at < s.size() && s[at] == '[') {
        DataSet kids(DataSet::LIST, "name", nullptr, false);
        ++at;
        // Each '[' must have its ']', as nothing else ends this loop.
        while (s[at] != ']') {
            kids.add(parse(s, at));
            if (s[at] == ' ') ++at;
        }
        ++at;
        // Set only when brackets follow the mark; without them the entry stays a leaf, which
        // text() writes without brackets.
        e.set("children", kids);
    }
    return e;
}

DataSet tree(const std::string& s) {
    size_t at = 0;
    return parse(s, at);
}

// The rules belong to the set, not to the folders of its tree; the merge is what puts them on the
// folders. Null, the default, stands for every file.
DataSet set(const char* name, bool enabled, const std::string& t, DataSet r = DataSet::NullDataSet) {
    DataSet s(DataSet::OBJECT, "BackupSet", nullptr, false);
    s.set("name", DataSet(name));
    s.set("directoryTree", tree(t));
    s.set("filterRules", r);
    s.set("isEnabled", DataSet(enabled));
    return s;
}

}  // namespace

// The paths are added in the order the case gives them, since that order decides the marks. For
// "docs//x/" and "/docs/y" the first makes docs and x, and the second finds docs there and adds
// only y.
TEST(BackupTreeTest, TreesFromFolderPaths) {
    struct Case {
        std::vector<const char*> paths;
        const char* tree;
    } cases[] = {
        {{}, "root-"},
        {{"/docs"}, "root-[docs+]"},
        {{"/docs/a", "/docs/b"}, "root-[docs-[a+ b+]]"},
        // An entry made for a longer path is not marked by its own path.
        {{"/a/b", "/a"}, "root-[a-[b+]]"},
        {{"/a", "/a/b"}, "root-[a+[b+]]"},
        {{"docs//x/", "/docs/y"}, "root-[docs-[x+ y+]]"},
        {{"/docs", "/"}, "root+"},
        {{"/"}, "root+"},
    };
    for (const Case& k : cases) {
        // Filled by hand, as paths() takes a braced list and not the vector a case holds.
        DataSet list(DataSet::LIST, nullptr, nullptr, false);
        for (const char* p : k.paths) list.add(DataSet(p));
        EXPECT_EQ(text(SyncModule::buildBackupTree(list)), k.tree) << k.tree;
    }
    EXPECT_EQ(text(SyncModule::buildBackupTree(paths({"/x"}))), "root-[x+]");
}

// Rules land on the folders a set includes and pass down from there. In the case of rules passed
// on, set a gives sub {jpg} and set b gives docs {doc}; sub lies below docs, so it ends as
// {jpg,doc}, its own rule first. Null means every file, so null joined with {doc} stays null. An
// included folder below an included one is kept when their rules differ, as in "docs+{doc}[sub+]".
TEST(BackupTreeTest, EnabledSetsMergeIntoTheMainSet) {
    const DataSet doc = rule("00000000-0000-0000-0000-000000000001", "doc");
    const DataSet jpg = rule("00000000-0000-0000-0000-000000000002", "jpg");
    struct Case {
        const char* name;
        std::vector<DataSet> sets;
        const char* tree;
    } cases[] = {
        {"one set of every file", {set("a", true, "root-[docs+]")}, "root-[docs+]"},
        {"a disabled set takes no part", {set("a", false, "root-[docs+]")}, "root-"},
        {"rules of a set", {set("a", true, "root-[docs+]", rules({doc}))}, "root-[docs+{doc}]"},
        {"rules of two sets join",
         {set("a", true, "root-[docs+]", rules({doc})), set("b", true, "root-[docs+]", rules({jpg, doc}))},
         "root-[docs+{doc,jpg}]"},
        {"null rules win, first", {set("a", true, "root-[docs+]"), set("b", true, "root-[docs+]", rules({doc}))},
         "root-[docs+]"},
        {"null rules win, second",
         {set("a", true, "root-[docs+]", rules({doc})), set("b", true, "root-[docs+]")}, "root-[docs+]"},
        {"a sub-folder of every file below a folder of rules",
         {set("a", true, "root-[docs+]", rules({doc})), set("b", true, "root-[docs-[sub+]]")},
         "root-[docs+{doc}[sub+]]"},
        {"rules passed on to a sub-folder another set lists",
         {set("a", true, "root-[docs-[sub+]]", rules({jpg})), set("b", true, "root-[docs+]", rules({doc}))},
         "root-[docs+{doc}[sub+{jpg,doc}]]"},
        {"an included folder keeps a sub-folder of every file",
         {set("a", true, "root-[docs-[sub+]]"), set("b", true, "root-[docs+]", rules({doc}))},
         "root-[docs+{doc}[sub+]]"},
        {"a leaf equal to its parent goes", {set("a", true, "root-[docs+[sub+ old+]]")}, "root-[docs+]"},
        {"a folder included in the whole root", {set("a", true, "root+[docs+]")}, "root+"},
        {"two shares", {set("a", true, "root-[docs+]"), set("b", true, "root-[media-[photos+]]")},
         "root-[docs+ media-[photos+]]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DataSet main = backupdata::newMainBackupSet(nullptr);
        // Keyed by name, so the sets of one case need different names.
        DataSet list(DataSet::LIST, "name", nullptr, false);
        for (const DataSet& s : k.sets) list.add(s.clone());
        backupdata::mergeBackupSets(main, list);
        EXPECT_EQ(text(main.get("directoryTree")), k.tree);
        // Checked after the merge: the sets' own names, a and b, must not reach the main set.
        EXPECT_EQ(main.get("name").value(), "mainBackupSet");
        EXPECT_EQ(main.get("comment").value(), "Main backup set");
    }
}

// A leaf goes when it repeats its parent's mark: in "root-[a+[b+ c-]]" b goes, while c differs
// from a and stays. An entry with children is no leaf when it is looked at, so "root-[a-[b-]]"
// loses only b; a second call would get "root-[a-]", the second case here, and drop a too. No tree
// here has rules, so the marks alone decide.
TEST(BackupTreeTest, PruningDropsLeavesThatRepeatTheirParent) {
    struct Case {
        const char* before;
        const char* after;
        bool removed;
    } cases[] = {
        {"root-", "root-", false},
        {"root-[a-]", "root-", true},
        {"root-[a+]", "root-[a+]", false},
        {"root-[a+[b+ c-]]", "root-[a+[c-]]", true},
        // The emptied entry itself stays for this pass.
        {"root-[a-[b-]]", "root-[a-]", true},
        {"root+[a+ b-]", "root+[b-]", true},
    };
    for (const Case& k : cases) {
        DataSet t = tree(k.before);
        // Changes t itself, so the text compared next is that of the pruned tree.
        EXPECT_EQ(SyncModule::removeUnneededElements(t), k.removed) << k.before;
        EXPECT_EQ(text(t), k.after) << k.before;
    }
}
