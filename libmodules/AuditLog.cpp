/*
 * Turns differences between old and new settings into audit entries. One entry point writes at
 * most one entry for a single settings object, the other an entry for each list element added,
 * removed or changed. Both take the user's name from the transaction when there is one and from
 * the argument otherwise.
 */
#include "libmodules/AuditLog.h"

#include <vector>

#include "db/DBTransaction.h"
#include "db/Enums.h"
#include "libmodules/LogCatalogue.h"

namespace {

std::string auditUser(DBTransaction* txn, const std::string& user) {
    return txn ? txn->getUsername() : user;
}

DataSet emptyList() { return DataSet(DataSet::LIST, nullptr, nullptr, false); }

}  // namespace

void AuditLog(DBTransaction* txn, DataSet oldSettings, DataSet newSettings,
              const std::string& setting, const std::string& user, bool byUUID) {
    std::string who = auditUser(txn, user);
    E_ChangeAction action = CHANGE_CHANGED;
    if (oldSettings.equal(newSettings, byUUID)) return;
    std::vector<std::string> names;
    newSettings.getDifferences(oldSettings, names, byUUID);
    // Only a change of mode alone can get an on or off action; with a second field changed it
    // stays CHANGE_CHANGED. So does a mode text with ordinal -1.
    if (names.size() == 1 && names[0] == "mode") {
        DataSet mode = newSettings.get("mode");
        std::string text = mode == DataSet::NullDataSet ? "" : mode.value();
        int ordinal = enumOrdinal("EnableDisable", text);
        if (ordinal == 1)
            action = CHANGE_MODE_ON;
        else if (ordinal != -1)
            action = CHANGE_MODE_OFF;
    }
    LogAuditLog(setting, action, "", who);
}

void LogChanges(DBTransaction* txn, DataSet oldList, DataSet newList, const std::string& setting,
                const std::string& keyField, const std::string& user, bool byUUID, bool always) {
    // Unless always is set, nothing is logged without a transaction or while it reports isInit().
    if (!always && (!txn || txn->isInit())) return;
    std::string who = auditUser(txn, user);
    DataSet added = emptyList();
    DataSet removed = emptyList();
    DataSet oldVersions = emptyList();
    DataSet newVersions = emptyList();
    oldList.compareLists(newList, added, removed, oldVersions, newVersions, byUUID);

    // The order of this table is the order of the entries. oldVersions is passed to the comparison
    // but not logged.
    const struct {
        DataSet& elements;
        E_ChangeAction action;
    } passes[] = {{added, CHANGE_ADDED}, {removed, CHANGE_REMOVED}, {newVersions, CHANGE_CHANGED}};
    for (const auto& pass : passes) {
        for (DataSet::Iterator it = pass.elements.begin(); it != pass.elements.end(); ++it)
            LogAuditLog(setting, pass.action, (*it).get(keyField.c_str()).value(), who);
    }
}
