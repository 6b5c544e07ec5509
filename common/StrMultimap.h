#pragma once

#include <map>
#include <string>
#include <utility>

#include "common/case_insensitive_less.h"

// Pairs of texts under case-insensitive keys; a pair already present (key
// equal ignoring case, value exactly equal) is refused. Entries of one key
// keep their insertion order. Not thread-safe: its holder guards it.
class StrMultimap {
    typedef std::multimap<std::string, std::string, case_insensitive_less> Map;

public:
    typedef Map::iterator iterator;
    typedef Map::const_iterator const_iterator;

    StrMultimap() = default;

    // 1 inserted, 0 refused as a duplicate.
    int insert(const std::string& key, const std::string& value);
    iterator find(const std::string& key, const std::string& value);
    // Removes at most the one entry find() gives.
    void erase(const std::string& key, const std::string& value);
    void erase(iterator it) { mMap.erase(it); }
    std::pair<iterator, iterator> equal_range(const std::string& key) {
        return mMap.equal_range(key);
    }

    iterator begin() { return mMap.begin(); }
    iterator end() { return mMap.end(); }
    const_iterator begin() const { return mMap.begin(); }
    const_iterator end() const { return mMap.end(); }
    size_t size() const { return mMap.size(); }

private:
    Map mMap;
};
