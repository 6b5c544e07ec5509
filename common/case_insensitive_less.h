#pragma once

#include <strings.h>

#include <string>

// Orders texts as strcasecmp does (ASCII letters folded, up to the first NUL);
// the key order of maps whose keys are names. Stateless.
struct case_insensitive_less {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
