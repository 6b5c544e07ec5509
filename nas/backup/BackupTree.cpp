/*
 * Builds a folder tree from paths, and prunes a tree of the folders the disk no longer has. Both
 * work on DataSet entries in place: current and child refer to the entry stored in the tree, so a
 * change made through them shows in the tree the caller holds. A leaf has null children rather
 * than an empty list, and both functions keep to that.
 */
#include "nas/backup/BackupTree.h"

#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "nas/backup/SyncModuleData.h"

namespace backupdata {

namespace {

DataSet newEntry(const std::string& name, bool included, bool withChildren) {
    DataSet entry(DataSet::OBJECT, "DirEntry", nullptr, false);
    entry.set("name", DataSet(name.c_str()));
    entry.set("isIncluded", DataSet(included));
    entry.set("children", withChildren ? DataSet(DataSet::LIST, "name", nullptr, false)
                                       : DataSet::NullDataSet);
    return entry;
}

DataSet childNamed(const DataSet& children, const std::string& name) {
    for (DataSet::Iterator it = children.begin(); it != children.end(); ++it)
        if (item(*it, "name").value("") == name) return *it;
    return DataSet::NullDataSet;
}

// The stored children list of entry, made an empty keyed list when null.
DataSet childrenOf(DataSet& entry) {
    if (item(entry, "children") == DataSet::NullDataSet)
        entry.set("children", DataSet(DataSet::LIST, "name", nullptr, false));
    return entry.get("children");
}

}  // namespace

DataSet buildBackupTree(const DataSet& paths) {
    DataSet root = newEntry("root", false, false);
    if (paths == DataSet::NullDataSet) return root;
    for (DataSet::Iterator it = paths.begin(); it != paths.end(); ++it) {
        // Looked for in a pass of its own, so "/" wins wherever it stands in the list and nothing
        // is built for the other paths.
        if ((*it).value("") == "/") {
            root.set("isIncluded", DataSet(true));
            return root;
        }
    }
    for (DataSet::Iterator it = paths.begin(); it != paths.end(); ++it) {
        std::vector<std::string> parts;
        std::string path = (*it).value(""), part;
        // Runs one step past the end, so the last part is stored without a closing '/'. Empty
        // parts are dropped: "docs//x/" gives docs and x.
        for (size_t i = 0; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                if (!part.empty()) parts.push_back(part);
                part.clear();
            } else {
                part += path[i];
            }
        }
        DataSet current = root;
        for (size_t i = 0; i < parts.size(); ++i) {
            DataSet children = childrenOf(current);
            DataSet child = childNamed(children, parts[i]);
            if (child == DataSet::NullDataSet) {
                // Marks only the entry made for a path's last part. One already there keeps its
                // mark, so the order of the paths counts: "/a" before "/a/b" gives an included a,
                // the other way round a stays not included.
                bool last = i + 1 == parts.size();
                children.add(newEntry(parts[i], last, !last));
                child = childNamed(children, parts[i]);
            }
            current = child;
        }
    }
    return root;
}

bool removeDeletedElementsInShare(DataSet& entry, const std::string& path, bool failIfMissing) {
    DataSet children = item(entry, "children");
    if (children == DataSet::NullDataSet) return false;
    bool changed = false;
    // i stays where it is after a removal, as the next child has moved into that place.
    for (int i = 0; i < children.length();) {
        DataSet child = children.get(i);
        std::string childPath = path + "/" + item(child, "name").value("");
        FSUtils::FileInfo info;
        if (!FSUtils::getFileInfo(childPath.c_str(), info)) {
            if (failIfMissing) throw Exception("Folder " + childPath + " doesn't exist");
            DlogFunc(4, "Remove entry with path %s", childPath.c_str());
            children.remove(i);
            changed = true;
            continue;
        }
        if (item(child, "children") != DataSet::NullDataSet) {
            // The call stands first: with changed in front, one earlier removal would skip the
            // walk below each later child.
            changed = removeDeletedElementsInShare(child, childPath, failIfMissing) || changed;
            DataSet below = item(child, "children");
            if (below != DataSet::NullDataSet && below.length() == 0)
                child.set("children", DataSet::NullDataSet);
        }
        ++i;
    }
    if (children.length() == 0) entry.set("children", DataSet::NullDataSet);
    return changed;
}

}  // namespace backupdata
