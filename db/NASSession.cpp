/*
 * Guards a session's changes by access and collects them in one transaction. The changing methods
 * call requireAccess before startTransaction, so a refused change opens nothing. Reads hand the
 * same transaction to the database, which is how pending changes show up in them. A commit closes
 * the transaction on success and on a veto, while a refusal for lack of access leaves it open for
 * rollback. The refusal text stays in mError until a new transaction opens or another failure
 * replaces it.
 */
#include "db/NASSession.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBExceptions.h"
#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "db/Schema.h"
#include "db/SessionTracker.h"

namespace {

const char* const kNoPermission = "You do not have sufficient permissions to perform this operation";
const char* const kNotLoggedIn = "You are not logged into this application";

}  // namespace

NASSession* NASSession::generateSession(DB* db, const std::string& user,
                                        tUserPermission permission,
                                        const std::string& sourceName,
                                        const std::string& remoteIpAddr) {
    // An unknown name gives -1, which isAdminSessionSource rejects: the session is still made, but
    // its access checks fail.
    E_SessionSource source = enumOrdinal(*db->getSchema(), "SessionSource", sourceName);
    return new NASSession(db, user, permission, source, remoteIpAddr);
}

NASSession::NASSession(DB* db, const std::string& user, tUserPermission permission,
                       E_SessionSource& source, const std::string& remoteIpAddr)
    : mDB(db), mUser(user), mPermission(permission), mSource(source), mRemoteIpAddr(remoteIpAddr) {}

NASSession::~NASSession() {
    mTransaction.reset();
    // Set before the commands are aborted, so that requesters called back from there already see
    // isMoribund() as true.
    mMoribund = true;
    cancelOngoingCommands();
    mPrepared.reset();
    if (mTracker) {
        // Destructors are noexcept by default, so an Exception leaving this one would end the
        // process.
        try {
            mTracker->removeNASSession(this);
        } catch (const Exception& e) {
            DlogFunc(4, "BUG: exception in session destructor %s", e.details().c_str());
        }
    }
}

void NASSession::enableTracking(SessionTracker* tracker) {
    mTracker = tracker;
    mDBRef = tracker->addNASSession(this);
}

DataSet NASSession::get(const char* path) { return mDB->get(path, mTransaction.get(), true); }

DataSet NASSession::query(const char* path, const char* query) {
    return mDB->query(path, query, mTransaction.get());
}

DataSet NASSession::querySingle(const char* path, const char* query) {
    return mDB->querySingle(path, query, mTransaction.get());
}

void NASSession::requireAccess(eCmdPermType type) {
    if (!actionAllowed(type)) throw Exception(mError);
}

std::string NASSession::set(const char* path, DataSet* value) {
    requireAccess(CMD_PERM_WRITE);
    startTransaction();
    return mDB->set(path, *value, mTransaction.get(), true);
}

std::string NASSession::add(const char* path, DataSet* value) {
    requireAccess(CMD_PERM_WRITE);
    startTransaction();
    return mDB->add(path, *value, mTransaction.get(), -1);
}

DataSet NASSession::remove(const char* path) {
    requireAccess(CMD_PERM_WRITE);
    startTransaction();
    return mDB->remove(path, mTransaction.get());
}

DataSet NASSession::validate(const char* path, DataSet* value) {
    requireAccess(CMD_PERM_WRITE);
    try {
        // A private copy: a dry run must not complete the caller's value.
        return DataSet(mDB->set(path, value->clone(), nullptr, false).c_str());
    } catch (const DBExceptions& e) {
        return e.toDataSet();
    }
}

void NASSession::startTransaction() {
    if (mTransaction) return;
    mTransaction = mDB->startTransaction(mUser);
    mTransaction->setSession(this);
    mError.clear();
}

bool NASSession::commit() {
    // This comes before the access check, so even a read-only session succeeds when it has nothing
    // open.
    if (!mTransaction) return true;
    if (!actionAllowed(CMD_PERM_WRITE)) return false;
    if (mDB->commit(mTransaction)) {
        mTransaction.reset();
        // The transaction is already closed at this point, so a second commit after kNotStored
        // finds nothing open and returns true.
        if (!mDB->lastCommitUnstored()) return true;
        mError = DB::kNotStored;
        return false;
    }
    // The text must be copied first, because the next call destroys the transaction that holds it.
    mError = mTransaction->getError();
    destroyCurTransaction();
    return false;
}

void NASSession::destroyCurTransaction() { mTransaction.reset(); }

bool NASSession::actionAllowed(eCmdPermType type) {
    if (type != CMD_PERM_READ && type != CMD_PERM_WRITE) {
        RS_ASSERT(0);
        return false;
    }
    // Permission is tested before source: permission 1 writing from a rejected source gets
    // kNoPermission, not kNotLoggedIn.
    if ((type == CMD_PERM_READ && mPermission == 2) ||
        (type == CMD_PERM_WRITE && mPermission != 0)) {
        mError = kNoPermission;
        return false;
    }
    if (isAdminSessionSource(mSource)) return true;
    mError = kNotLoggedIn;
    return false;
}

bool NASSession::isAdminSessionSource(E_SessionSource source) { return source == 0 || source == 3; }
