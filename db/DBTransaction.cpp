#include "db/DBTransaction.h"

#include <cstdarg>

#include "common/Dlog.h"
#include "common/StringUtils.h"

DBTransaction::Savepoint::Savepoint(DBTransaction* txn) : mTxn(txn) {
    if (!mTxn || mTxn->mSavepoint) return;
    mOutermost = true;
    mChanges = mTxn->mChanges;
    mRefsAdded = mTxn->mRefsAdded;
    mRefsRemoved = mTxn->mRefsRemoved;
    mTxn->mSavepoint = this;
}

DBTransaction::Savepoint::~Savepoint() {
    if (!mOutermost) return;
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
    if (outer == "/") return true;
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

std::string DBTransaction::relativePath(const std::string& outer, const std::string& inner) {
    std::string rest = inner.substr(outer.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return rest;
}

void DBTransaction::detachForWrite(SubTreeChange& change) {
    if (!mSavepoint || change.data == DataSet::NullDataSet) return;
    for (const SubTreeChange& saved : mSavepoint->mChanges) {
        if (saved.data == change.data) {
            change.data = change.data.clone();
            return;
        }
    }
}

void DBTransaction::addChange(const std::string& path, DataSet data) {
    std::string p = normalizePath(path);
    for (Changes::iterator it = mChanges.begin(); it != mChanges.end(); ++it) {
        if (it->path == p) {
            it->data = data;
            return;
        }
        if (covers(it->path, p)) {
            detachForWrite(*it);
            // Throws before it writes anything when a step does not exist.
            it->data.set(relativePath(it->path, p).c_str(), data);
            return;
        }
        if (covers(p, it->path)) {
            it->path = p;
            it->data = data;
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

void DBTransaction::mergeChanges(const std::string& path, DataSet& data) const {
    std::string p = normalizePath(path);
    for (const SubTreeChange& change : mChanges) {
        if (change.path == p) {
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
        if (covers(change.path, p)) return true;
    return false;
}

void DBTransaction::setError(const char* text) {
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
