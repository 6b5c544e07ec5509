#pragma once

#include <map>
#include <string>

#include "db/CommandListener.h"
#include "db/prefix_comperator.h"

// A registered command listener and the access its command needs.
struct cmdAndPermission {
    cmdAndPermission(CommandListener* l, eCmdPermType p) : listener(l), permission(p) {}
    CommandListener* listener;  // owned by the module that registered it
    eCmdPermType permission;
};

// The database's map of command listeners by "<class>.<method>:<prefix>".
// Under prefix order a lookup with an object path finds the registration
// whose prefix begins that path, and no two registrations overlap.
// Main thread only.
class CommandListenerRegistry {
public:
    static std::string makeKey(const std::string& classId, const std::string& method,
                               const std::string& prefix);

    // Throws DBException naming the present key when an equal one exists.
    void add(const std::string& key, CommandListener* listener, eCmdPermType permission);
    // Removes exactly key; throws DBException when it is not registered.
    void remove(const std::string& key);
    // The registration equal to key under prefix order, or null.
    const cmdAndPermission* find(const std::string& key) const;

private:
    std::map<std::string, cmdAndPermission, prefix_comperator> mEntries;
};
