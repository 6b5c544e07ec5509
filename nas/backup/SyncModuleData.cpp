/*
 * Merges backup sets into one directory tree, and converts and compares the times of backup runs.
 * mergeBackupSets takes each enabled set from the root down: addElementToBackupSet finds or makes
 * the matching node of the main tree, setBackupSetNode widens it, and removeUnneededElements
 * prunes the result once all sets are in. The merge is a union, so a source entry that is not
 * included switches nothing off. The tree is changed through DataSet values that refer to it, even
 * when passed by value. Portal times pass through gmtMoment, which refuses malformed text before
 * anything is formatted.
 */
#include "nas/backup/SyncModuleData.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "nas/backup/SyncCallback.h"

namespace backupdata {

DataSet item(const DataSet& value, const char* path) {
    DataSet current = value;
    std::stringstream steps(path);
    std::string step;
    while (std::getline(steps, step, '/')) {
        // Empty steps are skipped, so a leading or doubled '/' does no harm and an empty path
        // gives the value itself.
        if (step.empty()) continue;
        // Tested before each step: a null or a non-object in mid-path ends the walk with null
        // instead of being asked for an attribute.
        if (current == DataSet::NullDataSet || !current.isType(DataSet::OBJECT) ||
            !current.isExist(step.c_str()))
            return DataSet::NullDataSet;
        current = current.getAttribute(step.c_str());
    }
    return current;
}

bool sameValue(const DataSet& a, const DataSet& b) {
    // Null is settled first, so equal() is reached with two real values; null filter rules and an
    // empty rule list therefore count as different.
    if (a == DataSet::NullDataSet || b == DataSet::NullDataSet)
        return a == DataSet::NullDataSet && b == DataSet::NullDataSet;
    return a.equal(b, true);
}

namespace {

DataSet dirEntry(const std::string& name, bool included, const DataSet& rules) {
    DataSet entry(DataSet::OBJECT, "DirEntry", nullptr, false);
    entry.set("name", DataSet(name.c_str()));
    entry.set("isIncluded", DataSet(included));
    // The rules are cloned because later merges add to a node's list in place, which must not
    // reach the list they came from.
    entry.set("filterRules", rules == DataSet::NullDataSet ? DataSet::NullDataSet : rules.clone());
    entry.set("children", DataSet::NullDataSet);
    return entry;
}

bool included(const DataSet& entry) { return item(entry, "isIncluded").boolValue(false); }

// Two rules that both carry a UUID are compared by it alone, whatever else differs; if either has
// none, the whole values must be equal.
bool holdsRule(const DataSet& rules, const DataSet& rule) {
    const char* uuid = rule.getUUIDstr();
    for (DataSet::Iterator it = rules.begin(); it != rules.end(); ++it) {
        const char* other = (*it).getUUIDstr();
        if (uuid && other ? std::string(uuid) == other : (*it).equal(rule, true)) return true;
    }
    return false;
}

DataSet childNamed(const DataSet& children, const std::string& name) {
    if (children == DataSet::NullDataSet) return DataSet::NullDataSet;
    for (DataSet::Iterator it = children.begin(); it != children.end(); ++it)
        if (item(*it, "name").value("") == name) return *it;
    return DataSet::NullDataSet;
}

// Applies one source entry to a node and to those nodes below it that the source tree does not
// name. With inherited set, source is an ancestor's entry, so its children's names mean nothing at
// this depth and the whole subtree is covered.
void setBackupSetNode(const DataSet& source, const DataSet& sourceRules, DataSet node,
                      bool inherited) {
    if (included(source)) {
        DataSet rules = item(node, "filterRules");
        // An included source without rules takes everything, so the node's own filters have to go.
        if (sourceRules == DataSet::NullDataSet) {
            // A node already included without rules takes everything too, and adding rules would
            // narrow it. An excluded node with null rules is different: it gets a new list.
            node.set("filterRules", DataSet::NullDataSet);
        } else if (!(included(node) && rules == DataSet::NullDataSet)) {
            if (rules == DataSet::NullDataSet) {
                node.set("filterRules", DataSet(DataSet::LIST, nullptr, nullptr, false));
                rules = node.get("filterRules");
            }
            for (DataSet::Iterator it = sourceRules.begin(); it != sourceRules.end(); ++it)
                if (!holdsRule(rules, *it)) rules.add((*it).clone());
        }
        // Set after the rules are merged: done earlier, an excluded node with null rules would
        // pass for one that takes everything, and the source's rules would be lost.
        if (!included(node)) node.set("isIncluded", DataSet(true));
    }
    DataSet children = item(node, "children");
    if (children == DataSet::NullDataSet) return;
    DataSet sourceChildren = item(source, "children");
    for (DataSet::Iterator it = children.begin(); it != children.end(); ++it) {
        std::string name = item(*it, "name").value("");
        // Children the source names itself are left to addElementToBackupSet, which visits them
        // with their own entry.
        if (!inherited && childNamed(sourceChildren, name) != DataSet::NullDataSet) continue;
        setBackupSetNode(source, sourceRules, *it, true);
    }
}

// Merges a source entry and its descendants below target. At the root the node is target itself;
// elsewhere it is the child of the same name, created when absent with the state its parent had
// before this set.
void addElementToBackupSet(const DataSet& source, const DataSet& sourceRules, DataSet target,
                           bool isRoot, bool inheritedIncluded, const DataSet& inheritedRules) {
    if (source == DataSet::NullDataSet) return;
    DataSet node = target;
    if (!isRoot) {
        std::string name = item(source, "name").value("");
        DataSet children = item(target, "children");
        node = childNamed(children, name);
        if (node == DataSet::NullDataSet) {
            if (children == DataSet::NullDataSet) {
                target.set("children", DataSet(DataSet::LIST, "name", nullptr, false));
                children = target.get("children");
            }
            children.add(dirEntry(name, inheritedIncluded, inheritedRules));
            node = childNamed(children, name);
        }
    }
    // State and rules are taken before setBackupSetNode changes them, the rules as a clone since
    // that list grows in place. Say the main root is excluded and the source includes its root but
    // excludes "tmp": "tmp" is created from the old value, false, and stays out. Read afterwards,
    // the value would be true and the exclusion would vanish.
    bool nodeIncluded = included(node);
    DataSet nodeRules = item(node, "filterRules");
    if (nodeRules != DataSet::NullDataSet) nodeRules = nodeRules.clone();
    setBackupSetNode(source, sourceRules, node, false);
    DataSet sourceChildren = item(source, "children");
    if (sourceChildren == DataSet::NullDataSet) return;
    for (DataSet::Iterator it = sourceChildren.begin(); it != sourceChildren.end(); ++it)
        addElementToBackupSet(*it, sourceRules, node, false, nodeIncluded, nodeRules);
}

}  // namespace

DataSet newMainBackupSet(DB*) {
    DataSet set(DataSet::OBJECT, "BackupSet", nullptr, false);
    set.set("name", DataSet("mainBackupSet"));
    set.set("comment", DataSet("Main backup set"));
    set.set("directoryTree", dirEntry("root", false, DataSet::NullDataSet));
    set.set("filterRules", DataSet::NullDataSet);
    set.set("isEnabled", DataSet(true));
    return set;
}

void mergeBackupSets(DataSet& mainSet, const DataSet& sets) {
    DataSet root = mainSet.get("directoryTree");
    if (sets != DataSet::NullDataSet) {
        for (DataSet::Iterator it = sets.begin(); it != sets.end(); ++it) {
            DataSet set = *it;
            // A set without an isEnabled value counts as disabled.
            if (!item(set, "isEnabled").boolValue(false)) continue;
            DlogFunc(4, "Add backup set '%s'", item(set, "name").value("").c_str());
            DataSet rules = item(root, "filterRules");
            addElementToBackupSet(item(set, "directoryTree"), item(set, "filterRules"), root, true,
                                  included(root),
                                  rules == DataSet::NullDataSet ? rules : rules.clone());
        }
    }
    removeUnneededElements(root);
}

bool removeUnneededElements(DataSet& entry) {
    DataSet children = item(entry, "children");
    if (children == DataSet::NullDataSet) return false;
    bool removed = false;
    // The index stays put after a removal, because the next child moves into the freed place.
    for (int i = 0; i < children.length();) {
        DataSet child = children.get(i);
        if (item(child, "children") != DataSet::NullDataSet) {
            // The recursive call stands left of || so that it runs for every subtree; the other
            // way round, it would be skipped once something had been removed.
            removed = removeUnneededElements(child) || removed;
            if (item(child, "children") != DataSet::NullDataSet &&
                item(child, "children").length() == 0)
                child.set("children", DataSet::NullDataSet);
            ++i;
            continue;
        }
        // A leaf goes when both its inclusion and its rules match the parent's, since inheritance
        // then gives the same result without it.
        if (included(child) == included(entry) &&
            sameValue(item(child, "filterRules"), item(entry, "filterRules"))) {
            DlogFunc(4, "Remove element %s from backup tree. this element has the same value as its father",
                     item(child, "name").value("").c_str());
            children.remove(i);
            removed = true;
            continue;
        }
        ++i;
    }
    // Null is the mark of an entry without children, so an emptied list is not left behind.
    if (children.length() == 0) entry.set("children", DataSet::NullDataSet);
    return removed;
}

namespace {

// The moment of a portal's date-time text, which is GMT. Exception for a
// text that is no date-time.
time_t gmtMoment(const std::string& text) {
    tm fields = {};
    char tail = 0;
    // Exactly six conversions must succeed: fewer means a malformed text, and a seventh means
    // trailing characters, so "2024-03-10T08:05:09Z" is refused.
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &fields.tm_year, &fields.tm_mon,
               &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &tail) != 6)
        throw Exception("Invalid date-time " + text);
    // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // timegm normalises its argument in place, so the fields as read are kept for the comparison.
    const tm asRead = fields;
    // timegm honours no zone.
    time_t t = timegm(&fields);
    // Fields out of range would be carried over into others: refused.
    tm back = {};
    // 2023-02-30 comes back as 2 March and fails on the month. Comparing fields also avoids taking
    // -1, a valid moment one second before the epoch, for an error. Years outside 1900 to 9999 are
    // refused.
    if (!gmtime_r(&t, &back) || back.tm_year != asRead.tm_year || back.tm_mon != asRead.tm_mon ||
        back.tm_mday != asRead.tm_mday || back.tm_hour != asRead.tm_hour ||
        back.tm_min != asRead.tm_min || back.tm_sec != asRead.tm_sec ||
        asRead.tm_year < 0 || asRead.tm_year > 8099)
        throw Exception("Invalid date-time " + text);
    return t;
}

// The moment of a portal's date-time text as a value of its own.
tDateTime gmtValue(const std::string& text) {
    // Not made from the moment: 0, the epoch, would mean now.
    tDateTime when(1L);
    when.setVal(static_cast<long>(gmtMoment(text)));
    return when;
}

}  // namespace

std::string gmtToLocal(const std::string& text) {
    // The offset of that moment, summer or winter, in the zone in force now;
    // shown where the hour repeats.
    std::string local = gmtValue(text).strVal(true);
    // A moment that yields no local text is refused like a malformed one, so callers never get an
    // empty string.
    if (local.empty()) throw Exception("Invalid date-time " + text);
    return local;
}

std::string gmtToKept(const std::string& text) { return gmtValue(text).gmStrVal(); }

std::string keptTime(const std::string& text) {
    tDateTime when(text);
    return when.isValid() ? when.gmStrVal() : text;
}

std::string shownTime(const std::string& text) {
    tDateTime when(text);
    return when.isValid() ? when.strVal(true) : text;
}

// Own's end is checked first, so the answer is false when neither record has one. An unreadable
// time counts as missing on either side. SyncModule::portalRecordStands lets the portal's record
// stand when this is false.
bool endedSince(const DataSet& own, const DataSet& other) {
    DataSet ownEnd = item(own, "lastEndedSync");
    if (ownEnd == DataSet::NullDataSet) return false;
    tDateTime ownTime(ownEnd.value());
    if (!ownTime.isValid()) return false;
    DataSet otherEnd = item(other, "lastEndedSync");
    if (otherEnd == DataSet::NullDataSet) return true;
    tDateTime otherTime(otherEnd.value());
    // The portal records a run as its snapshot starts or ends, both before
    // the device sees the run end: one second holds them both.
    return !otherTime.isValid() || ownTime.longVal() >= otherTime.longVal();
}

bool endedComplete(const DataSet& last) {
    if (item(last, "lastEndedSync") == DataSet::NullDataSet) return false;
    DataSet rc = item(last, "lastSyncRC");
    if (rc == DataSet::NullDataSet) return false;
    const std::string name = rc.value();
    // A run that skipped files still counts as complete; a missing end time or result does not.
    return name == enumString("GenericRC", GENERIC_RC_OK) || name == enumString("GenericRC", GENERIC_RC_SKIPPED_FILES);
}

}  // namespace backupdata
