/*
 * Keeps a database record for each session added under the status path and announces logouts.
 * Adding writes the record in one transaction and returns its id; removal finds the record through
 * the session's DB reference. Failed commits are thrown as exceptions.
 */
#include "nas/device/ActiveSessions.h"

#include <memory>

#include "common/Clock.h"
#include "common/Exception.h"
#include "common/TimeDate.h"
#include "db/DB.h"
#include "db/Enums.h"
#include "libmodules/LogCatalogue.h"

namespace {

const char kSessionsPath[] = "/status/activeSessions";
// Sessions of the system itself end without a logout event.
const E_SessionSource kSystemSource = 9;

}  // namespace

ActiveSessions::ActiveSessions(DB* db, LogoutEvent logout) : mDB(db), mLogout(std::move(logout)) {
    // An empty callback falls back to the event log, so mLogout can be called without a check.
    if (!mLogout) mLogout = [](E_SessionSource source, const std::string& address, const std::string& user) {
        LogUserLoggedOut(source, address, user);
    };
}

std::string ActiveSessions::addNASSession(NASSession* session) {
    DataSet record = mDB->construct("Session");
    std::string source;
    enumString(*mDB->getSchema(), "SessionSource", session->getSource(), source);
    tDateTime now(static_cast<long>(Clock::get().now()));
    record.set("username", DataSet(session->getUser().c_str()));
    record.set("source", DataSet(source.c_str()));
    record.set("remoteIpAddr", DataSet(session->getRemoteIpAddr().c_str()));
    record.set("creationTime", DataSet(now.strVal(true).c_str()));
    record.set("creationGMTime", DataSet(now.strVal(false).c_str()));

    std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
    std::string path = mDB->add(kSessionsPath, record, txn.get(), -1);
    // Read back inside the same transaction, because the record is not committed yet and its id is
    // needed for the return value.
    DataSet added = mDB->get(path, txn.get(), false);
    std::string id = added.getUUIDstr() ? added.getUUIDstr() : "";
    if (!mDB->commit(txn)) throw Exception("Cannot record the session: " + txn->getError());
    return id;
}

void ActiveSessions::removeNASSession(NASSession* session) {
    // Once this flag is set, removal neither announces a logout nor touches the record.
    if (mClosing) return;
    if (session->getSource() != kSystemSource)
        mLogout(session->getSource(), session->getRemoteIpAddr(), session->getUser());
    std::unique_ptr<DBTransaction> txn = mDB->startTransaction("");
    mDB->remove(std::string(kSessionsPath) + "/" + session->getDBRef(), txn.get());
    if (!mDB->commit(txn)) throw Exception("Cannot remove the session record: " + txn->getError());
}
