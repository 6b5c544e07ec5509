/*
 * Keeps each pair unique by sending insert and the two-argument erase through find, which walks
 * only the entries whose key is equal ignoring case and compares their values exactly.
 */
#include "common/StrMultimap.h"

int StrMultimap::insert(const std::string& key, const std::string& value) {
    if (find(key, value) != mMap.end()) return 0;
    mMap.emplace(key, value);
    return 1;
}

StrMultimap::iterator StrMultimap::find(const std::string& key, const std::string& value) {
    std::pair<iterator, iterator> range = mMap.equal_range(key);
    for (iterator it = range.first; it != range.second; ++it) {
        if (it->second == value) return it;
    }
    return mMap.end();
}

void StrMultimap::erase(const std::string& key, const std::string& value) {
    iterator it = find(key, value);
    if (it != mMap.end()) mMap.erase(it);
}
