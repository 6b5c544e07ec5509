/*
 * Splits a path below a /proc list into its parts after the list's own path. The first part is
 * then read as a record id, and the whole rest as a path into that record. The two free functions
 * find a database's "proc" engine and pass handlers to it.
 */
#include "libmodules/ProcListPath.h"

#include <cctype>
#include <climits>

#include "common/Exception.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/ProcDBEngine.h"

ProcListPath::ProcListPath(const std::string& path, const std::string& listPath) {
    // Cut by length alone, so path must begin with listPath. "/proc/bgtasks/12/status" with
    // "/proc/bgtasks" leaves "/12/status", which gives "12" and "status".
    std::string rest = path.size() > listPath.size() ? path.substr(listPath.size()) : "";
    StringUtils::tokenize(rest, mParts, "/");
}

bool ProcListPath::id(int& value) const {
    if (mParts.empty()) return false;
    const std::string& first = mParts[0];
    if (first.empty() || !isdigit(static_cast<unsigned char>(first[0]))) return false;
    long long n = 0;
    for (size_t i = 0; i < first.size() && isdigit(static_cast<unsigned char>(first[i])); ++i) {
        // The cap is applied after each digit, so n * 10 starts from INT_MAX at most and fits a
        // long long however many digits follow.
        n = n * 10 + (first[i] - '0');
        // No id is this large: keep the number out of int's range.
        if (n > INT_MAX) n = INT_MAX;
    }
    value = static_cast<int>(n);
    return true;
}

DataSet ProcListPath::part(const DataSet& record) const {
    if (record == DataSet::NullDataSet) return DataSet();
    std::string rest = StringUtils::untokenize(mParts.begin(), mParts.end(), "/");
    try {
        return record.getSubPath(rest.c_str(), 1);
    } catch (const Exception&) {
        return DataSet();  // an optional field the record does not hold now
    }
}

namespace {
ProcDBEngine* procEngine(DB* db) {
    // A null db, or an engine of another class, gives null here; registering then fails and
    // unregistering does nothing.
    return db ? dynamic_cast<ProcDBEngine*>(db->getEngineByName("proc")) : nullptr;
}
}  // namespace

bool registerProcHandler(DB* db, const std::string& path, ProcHandler* handler) {
    ProcDBEngine* engine = procEngine(db);
    if (engine && engine->registerHandler(path, handler)) return true;
    DlogFunc(DLOG_ERROR, "Can't register the handler of %s", path.c_str());
    return false;
}

void unregisterProcHandler(DB* db, ProcHandler* handler) {
    if (ProcDBEngine* engine = procEngine(db)) engine->unregisterHandler(handler);
}
