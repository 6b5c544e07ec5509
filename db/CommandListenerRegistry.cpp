/*
 * Keeps command listeners in one map whose comparator takes overlapping prefixes as equal, so
 * emplace by itself refuses an overlap and find matches an object path.
 */
#include "db/CommandListenerRegistry.h"

#include "db/DBException.h"

std::string CommandListenerRegistry::makeKey(const std::string& classId,
                                             const std::string& method,
                                             const std::string& prefix) {
    // Class Task, method start and an empty prefix give "Task.start:", which begins the key of any
    // Task path.
    return classId + "." + method + ":" + prefix;
}

void CommandListenerRegistry::add(const std::string& key, CommandListener* listener,
                                  eCmdPermType permission) {
    auto inserted = mEntries.emplace(key, cmdAndPermission(listener, permission));
    if (!inserted.second)
        throw DBException("Another command listener already registered on " +
                          inserted.first->first);
}

void CommandListenerRegistry::remove(const std::string& key) {
    auto it = mEntries.find(key);
    // find also accepts a key that merely overlaps, so the text is compared before anything is
    // erased.
    if (it == mEntries.end() || it->first != key)
        throw DBException("No command listener is registered on " + key);
    mEntries.erase(it);
}

const cmdAndPermission* CommandListenerRegistry::find(const std::string& key) const {
    auto it = mEntries.find(key);
    return it == mEntries.end() ? nullptr : &it->second;
}
