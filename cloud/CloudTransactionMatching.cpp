// The backup-set matching of the local scan.
#include <strings.h>

#include "cloud/CloudTransaction.h"
#include "cloud/SyncProgCallback.h"
#include "common/Dlog.h"

namespace {

bool isNull(const DataSet& d) { return d.getElement() == nullptr; }

// The field of a tree node, NullDataSet when absent or null.
DataSet field(const DataSet& node, const char* name) {
    // Asking isNull first lets callers chain lookups on a node that was itself not found.
    if (isNull(node) || !node.isExist(name)) return DataSet::NullDataSet;
    return node.getAttribute(name);
}

// An attribute that is present but null counts as missing, so a node with an empty "children"
// attribute is a leaf.
bool hasField(const DataSet& node, const char* name) { return !isNull(field(node, name)); }

// The child of node named name exactly, first in list order; null if none.
DataSet childNamed(const DataSet& node, const std::string& name) {
    DataSet children = field(node, "children");
    if (isNull(children)) return DataSet::NullDataSet;
    for (DataSet::Iterator it = children.begin(); it != children.end(); ++it) {
        DataSet child = *it;
        DataSet childName = field(child, "name");
        if (!isNull(childName) && childName.value() == name) return child;
    }
    return DataSet::NullDataSet;
}

}  // namespace

// Reads the flags off the node itself and needs one that is not null, which isDirInBackupSet makes
// sure of before it calls here.
void CloudTransaction::setBackupSetResult(DataSet& node, BackupSetMatchResult& result) {
    result.shouldBackup = node.getAttribute("isIncluded").boolValue();
    result.shouldCheckFiles = hasField(node, "filterRules");
    result.needToCheckChildren = hasField(node, "children");
}

// Picks the node that governs the directory: node itself with matchSelf, else its child of that
// name, else node again, so that a directory the tree does not name takes over its parent's
// decision. The governing node is returned as the starting point for the next level down. A null
// node returns at once and leaves result as the caller filled it.
DataSet CloudTransaction::isDirInBackupSet(const std::string& name, DataSet& node,
                                           bool selectByFlags, bool matchSelf,
                                           BackupSetMatchResult& result) {
    if (isNull(node)) return DataSet::NullDataSet;
    DataSet governing = node;
    bool found = matchSelf;
    if (!matchSelf) {
        DataSet child = childNamed(node, name);
        if (!isNull(child)) {
            governing = child;
            found = true;
        }
    }
    if (selectByFlags) {
        setBackupSetResult(governing, result);
        // The children of an inherited node are siblings of this directory, not entries below it,
        // so there is nothing further down to look for. For "docs" under a share that names just
        // "Docs", the share's node governs, and its "children" must not send the scan deeper.
        if (!found) result.needToCheckChildren = false;
    } else {
        // In this mode isIncluded is not read: whatever a node governs is taken. A leaf gives
        // backup alone, while a "DirEntry" with children sets all three flags, also for a name
        // that is not among those children.
        const char* cls = governing.getClass();
        bool dirWithChildren =
            cls != nullptr && std::string(cls) == "DirEntry" && hasField(governing, "children");
        result.shouldBackup = true;
        result.needToCheckChildren = dirWithChildren;
        result.shouldCheckFiles = dirWithChildren;
    }
    return governing;
}

void CloudTransaction::isInBackupSets(const std::string& name, DataSet& includeNode,
                                      DataSet& excludeNode, bool selectByFlags, bool matchSelf,
                                      BackupSetMatchResult& result) {
    result.includeNode = isDirInBackupSet(name, includeNode, selectByFlags, matchSelf, result);
    // If the include tree wants neither the directory nor a look below it, the exclude tree can't
    // change that. It is not asked, and result.excludeNode keeps what the caller put there.
    if (result.shouldBackup || result.needToCheckChildren) {
        BackupSetMatchResult tmp;
        DataSet x = isDirInBackupSet(name, excludeNode, selectByFlags, matchSelf, tmp);
        // An exclude node with filter rules speaks about single files, so the directory stays in
        // and its files are checked. One without rules takes the directory out: include 100
        // (backup, children, files) and exclude 110 give 010.
        if (tmp.shouldBackup && !tmp.shouldCheckFiles) result.shouldBackup = false;
        result.excludeNode = x;
        // Either tree may hold nodes further down that decide otherwise, so an excluded directory
        // is still descended into when the exclude node has children.
        result.needToCheckChildren = result.needToCheckChildren || tmp.needToCheckChildren;
        result.shouldCheckFiles = result.shouldCheckFiles || tmp.shouldCheckFiles;
    }
    if (syncTrace()) {
        DlogFunc(4,
                 "isDirInBackupSet: check '%s' - return shouldBackup %d needToCheckChildren %d "
                 "shouldCheckFiles %d",
                 name.c_str(), result.shouldBackup ? 1 : 0, result.needToCheckChildren ? 1 : 0,
                 result.shouldCheckFiles ? 1 : 0);
    }
}

// Asks one tree about one file. A child named exactly like the file overrides the directory with
// its own flag and rules; otherwise those of dirNode apply.
bool CloudTransaction::isFileInBackupSet(const std::string& fileName,
                                         const std::string& extension, DataSet& dirNode) {
    if (isNull(dirNode)) return false;
    DataSet node = childNamed(dirNode, fileName);
    if (isNull(node)) node = dirNode;
    if (!node.getAttribute("isIncluded").boolValue()) return false;
    DataSet rules = field(node, "filterRules");
    if (isNull(rules)) return true;
    // Rules match by extension alone, so a file without one is out as soon as there are rules.
    if (extension.empty()) return false;
    for (DataSet::Iterator rule = rules.begin(); rule != rules.end(); ++rule) {
        DataSet extensions = field(*rule, "fileExtensions");
        if (isNull(extensions)) continue;
        for (DataSet::Iterator ext = extensions.begin(); ext != extensions.end(); ++ext) {
            // Case is ignored here, unlike in childNamed: a rule for "JPG" takes "jpg". One match
            // in one rule is enough.
            if (strcasecmp((*ext).value().c_str(), extension.c_str()) == 0) return true;
        }
    }
    return false;
}
