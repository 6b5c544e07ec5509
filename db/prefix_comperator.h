#pragma once

#include <strings.h>

#include <string>

// Map order in which a text and a longer text that begins with it (byte for
// byte, with case) are equivalent, and other texts are ordered by
// strcasecmp. A map under it never holds two keys of which one is a prefix
// of the other, and a lookup finds a registered prefix of the key. Stateless.
struct prefix_comperator {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::string& longer = a.size() > b.size() ? a : b;
        const std::string& shorter = a.size() > b.size() ? b : a;
        if (longer.compare(0, shorter.size(), shorter) == 0) return false;
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
