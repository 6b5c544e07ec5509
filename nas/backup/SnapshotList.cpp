/*
 * Reads snapshot ids as decimal milliseconds and works with that number: which is later, which
 * lies in or next to a second, how one is named and listed. Each function puts its ids through
 * snapshotMillis, so "current" and other text drop out of comparisons and lists and are named
 * without a time. Nothing is kept between calls.
 */
#include "nas/backup/SnapshotList.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/TimeDate.h"
#include "db/DB.h"

namespace backupdata {

// The largest 64-bit value has 19 digits, so longer ids are refused unread, and strtoll reports a
// 19-digit one above it through errno, which must be cleared first. ms counts only when true is
// returned.
bool snapshotMillis(const std::string& id, long long& ms) {
    if (id.empty() || id.size() > 19) return false;
    for (char ch : id)
        if (ch < '0' || ch > '9') return false;
    errno = 0;
    ms = strtoll(id.c_str(), nullptr, 10);
    return errno == 0;
}

bool snapshotAfter(const std::string& id, const std::string& than) {
    long long ms = 0, thanMs = 0;
    return snapshotMillis(id, ms) && snapshotMillis(than, thanMs) && ms > thanMs;
}

std::string snapshotInSecond(const std::vector<std::string>& ids, long long seconds) {
    std::string found;
    // Below every valid id, so even "0" can be found for second 0.
    long long newest = -1;
    for (const std::string& id : ids) {
        long long ms = 0;
        if (!snapshotMillis(id, ms) || ms / 1000 != seconds || ms <= newest) continue;
        newest = ms;
        found = id;
    }
    return found;
}

std::string snapshotsNear(const std::vector<std::string>& ids, long long seconds) {
    std::string before, after;
    // -1 means none found yet. An id within the asked second itself is in neither group. For
    // 1700000050, id 1700000000999 is before and 1700000100000 after; 1700000200000 is later still
    // and loses. The order of ids doesn't matter.
    long long beforeMs = -1, afterMs = -1;
    for (const std::string& id : ids) {
        long long ms = 0;
        if (!snapshotMillis(id, ms)) continue;
        if (ms / 1000 < seconds && ms > beforeMs) {
            beforeMs = ms;
            before = id;
        } else if (ms / 1000 > seconds && (afterMs < 0 || ms < afterMs)) {
            afterMs = ms;
            after = id;
        }
    }
    std::string near;
    for (const std::string& id : {before, after})
        if (!id.empty()) near += (near.empty() ? "" : ", ") + snapshotNamed(id);
    return near;
}

std::string snapshotNamed(const std::string& id) {
    long long ms = 0;
    // A time only where the id holds one: second 0 would read as now, and
    // past a long's seconds (32-bit) as another time.
    if (!snapshotMillis(id, ms) || ms < 1000 || ms / 1000 > std::numeric_limits<long>::max())
        return "snapshot " + id;
    return "snapshot " + id + " of " + DataSet(tDateTime(static_cast<long>(ms / 1000))).value();
}

DataSet snapshotProc(DB* db, const std::vector<std::string>& ids, const std::vector<std::string>& unfinished,
                     const std::string& running) {
    const std::set<std::string> cutOff(unfinished.begin(), unfinished.end());
    DataSet proc = db->get("/defaults/BackupProc", nullptr, true);
    DataSet snapshots(DataSet::LIST, "id", nullptr, false);
    // The list is keyed by the number: a portal that names one twice (or
    // with leading zeros) must not make the whole list fail.
    std::set<long long> listed;
    // Entries keep the order of ids. Duplicates are found by number, but the marks below compare
    // the id's text, so the first spelling of a number decides them.
    for (const std::string& id : ids) {
        long long ms = 0;
        if (id == "current" || !snapshotMillis(id, ms) || !listed.insert(ms).second) continue;
        DataSet snapshot = db->get("/defaults/CloudSnapshot", nullptr, true);
        snapshot.set("id", DataSet(ms));
        snapshot.set("timestamp", DataSet(tDateTime(static_cast<long>(ms / 1000))));
        if (cutOff.count(id) != 0) snapshot.set("unfinished", DataSet(true));
        if (!running.empty() && id == running) snapshot.set("inProgress", DataSet(true));
        snapshots.add(snapshot, -1, true);
    }
    proc.set("snapshots", snapshots);
    return proc;
}

}  // namespace backupdata
