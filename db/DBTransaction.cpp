/*
 * Keeps the uncommitted writes of one transaction as a vector of changes and lets reads be
 * answered against it. addChange and addElementChange fill the vector; mergeChanges replays it in
 * order over a value read elsewhere, while hasChanged, hasBeenReplaced and elementRead tell a
 * reader beforehand which changes bear on its path. They all bring paths to one canonical form
 * first, because covers and relativePath compare plain strings. A Savepoint copies the vector and
 * both reference maps and puts them back on destruction, so a write into a recorded tree must
 * first pass through detachForWrite.
 */
#include "db/DBTransaction.h"

#include <strings.h>

#include <cstdarg>

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DBException.h"

// With a null transaction, or one that already has a savepoint, mOutermost stays false and the
// destructor does nothing.
DBTransaction::Savepoint::Savepoint(DBTransaction* txn) : mTxn(txn) {
    if (!mTxn || mTxn->mSavepoint) return;
    mOutermost = true;
    // The copied changes share their trees with the live ones until detachForWrite separates them.
    mChanges = mTxn->mChanges;
    mRefsAdded = mTxn->mRefsAdded;
    mRefsRemoved = mTxn->mRefsRemoved;
    mTxn->mSavepoint = this;
}

DBTransaction::Savepoint::~Savepoint() {
    if (!mOutermost) return;
    // Cleared even after release(): otherwise the transaction would point to a dead object and no
    // later savepoint could become the outermost.
    mTxn->mSavepoint = nullptr;
    if (mReleased) return;
    mTxn->mChanges.swap(mChanges);
    mTxn->mRefsAdded = mRefsAdded;
    mTxn->mRefsRemoved = mRefsRemoved;
}

DBTransaction::DBTransaction(bool isInit, const std::string& user, bool isImport)
    : mUser(user), mInit(isInit), mImport(isImport) {}

DBTransaction::~DBTransaction() = default;

std::string DBTransaction::normalizePath(const std::string& path) {
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, "/");
    return "/" + StringUtils::untokenize(elements.begin(), elements.end(), "/");
}

bool DBTransaction::covers(const std::string& outer, const std::string& inner) {
    // The root already ends in '/', so the boundary test below would fail for it: character 1 of
    // "/config" is 'c', not '/'.
    if (outer == "/") return true;
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    // For outer "/config/backup" (14 characters) and inner "/config/backupSets" the prefix
    // matches, but inner[14] is 'S', so the result is false.
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// Requires covers(outer, inner). Below "/config" the rest of "/config/backup" is "/backup" and
// loses its slash; below "/" it is "config/backup" already; equal paths give "".
std::string DBTransaction::relativePath(const std::string& outer, const std::string& inner) {
    std::string rest = inner.substr(outer.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return rest;
}

// Clones a tree at most once per savepoint: afterwards the change's tree no longer equals a saved
// one, so later writes go straight into the clone.
void DBTransaction::detachForWrite(SubTreeChange& change) {
    if (!mSavepoint || change.data == DataSet::NullDataSet) return;
    for (const SubTreeChange& saved : mSavepoint->mChanges) {
        if (saved.data == change.data) {
            change.data = change.data.clone();
            return;
        }
    }
}

bool DBTransaction::SubTreeChange::names(const std::string& step) const {
    if (!isElement() || data == DataSet::NullDataSet) return false;
    const char* uuid = data.getUUIDstr();
    // UUIDs match in any letter case, whatever caseSensitive says; that flag governs the key
    // alone.
    if (uuid && strcasecmp(uuid, step.c_str()) == 0) return true;
    if (keyName.empty() || !data.isType(DataSet::OBJECT) || !data.isExist(keyName.c_str())) return false;
    DataSet key = data.getAttribute(keyName.c_str());
    if (key == DataSet::NullDataSet || !key.isType(DataSet::VALUE)) return false;
    std::string text = key.value();
    return caseSensitive ? text == step : strcasecmp(text.c_str(), step.c_str()) == 0;
}

// The first change that fits decides. SET changes recorded here never overlap: a narrower one goes
// into the wider, and a wider one removes the narrower.
void DBTransaction::addChange(const std::string& path, DataSet data) {
    std::string p = normalizePath(path);
    for (Changes::iterator it = mChanges.begin(); it != mChanges.end(); ++it) {
        // An element change holds one element, not the list: what lies
        // below its list goes after it, in the order recorded.
        if (it->path == p && !it->isElement()) {
            it->data = data;
            return;
        }
        if (covers(it->path, p) && !it->isElement()) {
            detachForWrite(*it);
            // Throws before it writes anything when a step does not exist.
            it->data.set(relativePath(it->path, p).c_str(), data);
            return;
        }
        if (covers(p, it->path)) {
            *it = SubTreeChange(p, data);
            // Nothing else inside p may survive: it would be stored over
            // the new value at commit.
            for (Changes::iterator other = it + 1; other != mChanges.end();) {
                if (covers(p, other->path))
                    other = mChanges.erase(other);
                else
                    ++other;
            }
            return;
        }
    }
    mChanges.push_back(SubTreeChange(p, data));
}

// Always appends and never merges with an earlier change, since positions and add/remove pairs
// have meaning only when replayed in the order recorded.
void DBTransaction::addElementChange(const std::string& listPath, Kind kind, DataSet element,
                                     int position, const std::string& keyName, bool caseSensitive) {
    SubTreeChange change(normalizePath(listPath), element);
    change.kind = kind;
    change.position = position;
    change.keyName = keyName;
    change.caseSensitive = caseSensitive;
    mChanges.push_back(change);
}

namespace {

// Adds or removes one element of list as change says.
void applyElement(const DBTransaction::SubTreeChange& change, DataSet list) {
    if (list == DataSet::NullDataSet || !list.isType(DataSet::LIST)) return;
    if (change.kind == DBTransaction::ADD_ELEMENT) {
        list.add(change.data, change.position, false);
        return;
    }
    const char* uuid = change.data.getUUIDstr();
    // Removal goes by UUID alone; without one, or when the list holds no such element, the list
    // stays as it is.
    DataSet element = uuid ? list.getByUUID(uuid) : DataSet();
    if (element != DataSet::NullDataSet) list.removeElem(element.getElement());
}

}  // namespace

// Each change works on the result of those before it, so for one place the last recorded wins.
void DBTransaction::mergeChanges(const std::string& path, DataSet& data) const {
    std::string p = normalizePath(path);
    for (const SubTreeChange& change : mChanges) {
        if (change.isElement()) {
            // Below p: its list is changed in place. Above p, listAbove
            // tells the reader to read the whole list instead.
            if (!covers(p, change.path) || data == DataSet::NullDataSet) continue;
            if (change.path == p) {
                applyElement(change, data);
                continue;
            }
            DataSet list;
            try {
                list = data.get(relativePath(p, change.path));
            } catch (const DBException&) {
                continue;  // the list went with what held it
            }
            applyElement(change, list);
        } else if (change.path == p) {
            // Cloned so that the caller can alter what it gets without altering the pending
            // change.
            data = change.data == DataSet::NullDataSet ? DataSet() : change.data.clone();
        } else if (covers(p, change.path)) {
            // set() stores a copy of the change's tree.
            data.set(relativePath(p, change.path).c_str(), change.data);
        } else if (covers(change.path, p)) {
            if (change.data == DataSet::NullDataSet)
                data = DataSet();
            else
                data = change.data.get(relativePath(change.path, p)).clone();
        }
    }
}

bool DBTransaction::hasChanged(const std::string& path) const {
    std::string p = normalizePath(path);
    for (const SubTreeChange& change : mChanges)
        if (covers(change.path, p) || covers(p, change.path)) return true;
    return false;
}

bool DBTransaction::hasBeenReplaced(const std::string& path) const {
    std::string p = normalizePath(path);
    for (const SubTreeChange& change : mChanges)
        if (!change.isElement() && covers(change.path, p)) return true;
    return false;
}

// For p "/config/backup/sets/b/path" and an element change at "/config/backup/sets", step becomes
// "b" and rest "path". The returned pointer leads into mChanges, so it is good only until the
// changes are next modified.
DBTransaction::ElementRead DBTransaction::elementRead(const std::string& path) const {
    ElementRead read;
    std::string p = normalizePath(path);
    for (const SubTreeChange& change : mChanges) {
        if (!change.isElement() || change.path == p || !covers(change.path, p)) continue;
        std::string rest = relativePath(change.path, p);
        std::string::size_type slash = rest.find('/');
        read.step = rest.substr(0, slash);
        read.rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        read.listPath = change.path;
        // A position (in a list without key, a step that is no UUID) counts
        // the elements that the changes add and remove.
        if (change.keyName.empty() && !uuidString::isUUID(read.step.c_str())) {
            read.how = ElementRead::WHOLE_LIST;
            return read;
        }
        for (const SubTreeChange& other : mChanges)
            if (other.isElement() && other.path == change.path && other.names(read.step)) read.change = &other;
        if (read.change) {
            read.how = read.change->kind == ADD_ELEMENT ? ElementRead::ADDED : ElementRead::REMOVED;
            return read;
        }
    }
    // A fresh result, because read may still hold the step and list of a change that did not name
    // the element.
    return ElementRead();
}

bool DBTransaction::onlyElementChangesAt(const std::string& listPath) const {
    std::string p = normalizePath(listPath);
    for (const SubTreeChange& change : mChanges) {
        // An element change at another list, above or below p, is not skipped and makes the answer
        // false.
        if (change.isElement() && change.path == p) continue;
        if (covers(change.path, p) || covers(p, change.path)) return false;
    }
    return true;
}

void DBTransaction::setError(const char* text) {
    // The text passes through "%s" so that a percent sign in it is not taken as a format.
    DlogFunc(DLOG_ERROR, "%s", text ? text : "");
    mError = text ? text : "";
}

void DBTransaction::setErrorFmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringUtils::vformatString(200, format, args);
    va_end(args);
    setError(text.c_str());
}
