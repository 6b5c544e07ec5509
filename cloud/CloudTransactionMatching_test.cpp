/*
 * Checks the backup-set matching against small trees written as XML, with no scan or disk
 * involved. For directories, a path is walked down an include and an exclude tree, each level
 * starting from the nodes the level above returned, and the final flags are compared as a
 * three-digit text. The table covers selection by the isIncluded flags, as in a backup, and
 * selection by mere presence in the tree, as in a restore. File decisions are tested apart, by
 * putting names and their extensions to a single directory node.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/CloudTransaction.h"

namespace {

// XML of a "DirEntry" node; children and rules are XML texts, "" for null.
std::string node(const std::string& name, bool included, const std::string& children = "",
                 const std::string& rules = "") {
    // The name goes into the XML unescaped, so test names must be free of markup characters.
    std::string xml = "<obj class='DirEntry'><att id='name'><val>" + name +
                      "</val></att><att id='isIncluded'><val>" + (included ? "true" : "false") +
                      "</val></att>";
    // Missing children are written as an attribute without a value, missing rules as no attribute
    // at all, so both forms of an absent field are exercised.
    xml += children.empty() ? "<att id='children'/>"
                            : "<att id='children'><list>" + children + "</list></att>";
    if (!rules.empty()) xml += "<att id='filterRules'><list>" + rules + "</list></att>";
    return xml + "</obj>";
}

std::string rule(const std::vector<std::string>& extensions) {
    std::string xml = "<obj class='FilterRule'><att id='fileExtensions'><list>";
    for (const std::string& e : extensions) xml += "<val>" + e + "</val>";
    return xml + "</list></att></obj>";
}

DataSet tree(const std::string& xml) {
    // The empty text stands for a tree that is not there, such as the exclude tree of the restore
    // rows.
    return xml.empty() ? DataSet::NullDataSet : DataSet::fromXML(xml);
}

// The flags as "backup/check children/check files", e.g. "100".
std::string flags(const BackupSetMatchResult& r) {
    return std::string(r.shouldBackup ? "1" : "0") + (r.needToCheckChildren ? "1" : "0") +
           (r.shouldCheckFiles ? "1" : "0");
}

// Matches a path from the root down as the scan does, one component at a
// time, each starting from the parent's result.
std::string walk(DataSet include, DataSet exclude, const std::vector<std::string>& path,
                 bool selectByFlags) {
    BackupSetMatchResult r;
    // With matchSelf the root node governs itself, and the name "root" is not looked up.
    CloudTransaction::isInBackupSets("root", include, exclude, selectByFlags, true, r);
    for (const std::string& name : path) {
        // Without children to check, the decision reached holds for everything deeper. In the row
        // "inherits include rules", share already gives 101, so "sub" is not matched and share's
        // rules stand for it.
        if (!r.needToCheckChildren) break;
        // The result is written into a copy because r's nodes are passed in by reference and must
        // keep their values while the call runs. The copy also carries the parent's exclude node
        // on when the exclude tree is not asked.
        BackupSetMatchResult next(r);
        CloudTransaction::isInBackupSets(name, r.includeNode, r.excludeNode, selectByFlags, false,
                                         next);
        r = next;
    }
    return flags(r);
}

TEST(BackupSetMatchingTest, DirectoryDecisions) {
    // Neither root nor share is included here; they just lead to "Docs".
    const std::string docsOnly =
        node("root", false, node("share", false, node("Docs", true)));
    struct Case {
        const char* what;
        std::string include;
        std::string exclude;
        std::vector<std::string> path;
        // Passed on as selectByFlags. The restore rows set it to false, which is why their nodes
        // all carry isIncluded false and are selected all the same.
        bool backup;
        const char* expected;
    };
    // The row "excluded with nodes below still checked" runs so: at the root, include gives 100
    // and exclude 010, together 110. At share, the include root governs again with 100, while the
    // exclude node gives 110. That clears the backup flag and keeps the children flag: 010.
    const Case cases[] = {
        {"everything, nothing excluded", node("root", true), node("root", false), {"share", "a"},
         true, "100"},
        {"named folder selected", docsOnly, node("root", false), {"share", "Docs"}, true, "100"},
        {"case counts", docsOnly, node("root", false), {"share", "docs"}, true, "000"},
        {"parent on the way checks children", docsOnly, node("root", false), {"share"}, true,
         "010"},
        {"excluded folder", node("root", true),
         node("root", false, node("share", false, node("tmp", true))), {"share", "tmp"}, true,
         "000"},
        {"excluded with nodes below still checked", node("root", true),
         node("root", false, node("share", true, node("keep", false))), {"share"}, true, "010"},
        {"exclude rules leave decision to files", node("root", true),
         node("root", false, node("share", true, "", rule({"tmp"}))), {"share"}, true, "101"},
        {"inherits include rules", node("root", false, node("share", true, "", rule({"jpg"}))),
         node("root", false), {"share", "sub"}, true, "101"},
        {"null include selects nothing", "", node("root", false), {"share"}, true, "000"},
        {"restore: below a leaf everything", node("root", false, node("share", false, node("a", false))),
         "", {"share", "a", "x"}, false, "100"},
        {"restore: unnamed below children still checked",
         node("root", false, node("share", false, node("a", false))), "", {"share", "other"},
         false, "111"},
        {"restore: inner node", node("root", false, node("share", false, node("a", false))), "",
         {"share"}, false, "111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(walk(tree(c.include), tree(c.exclude), c.path, c.backup), c.expected);
    }
}

TEST(BackupSetMatchingTest, FileRules) {
    // Two rules in different case, and a child node that takes one file out although its extension
    // matches a rule.
    DataSet dir = tree(node("pics", true, node("skip.jpg", false), rule({"png"}) + rule({"JPG"})));
    struct Case {
        const char* name;
        bool expected;
    };
    // "Photo.jpg" passes through the second rule, ignoring case. "skip.jpg" would pass the same
    // way, but its own node is not included and decides first.
    const Case cases[] = {
        {"Photo.jpg", true}, {"a.PNG", true}, {"README", false},
        {"archive.tar.gz", false}, {"skip.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        size_t dot = name.rfind('.');
        // The extension is what follows the last dot, without the dot: "archive.tar.gz" gives
        // "gz", which no rule names, and "README" gives none.
        std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        EXPECT_EQ(CloudTransaction::isFileInBackupSet(name, ext, dir), c.expected);
    }
    DataSet noRules = tree(node("all", true));
    // Without rules the extension plays no part, so even an empty one is accepted.
    EXPECT_TRUE(CloudTransaction::isFileInBackupSet("README", "", noRules));
    DataSet null(DataSet::NullDataSet);
    // A null directory node selects nothing, whatever the extension.
    EXPECT_FALSE(CloudTransaction::isFileInBackupSet("a.jpg", "jpg", null));
}

}  // namespace
