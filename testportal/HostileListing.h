#pragma once

// Scripted hostile listings: copies of a stored entry (its metadata and
// maps, so its content is real) planted in a snapshot under names a portal
// must never be trusted with, each with what it tries.

#include <string>
#include <vector>

#include "testportal/CloudStore.h"

namespace testportal {

struct HostileName {
    std::string path;  // directory, as listed
    std::string name;
    std::string tries;  // what it would do if followed
};

// Names of shareName's files that would leave it: "..", absolute paths,
// names holding "/", empty and "." components. Each ends in marker, so a
// test can look for any file that got out.
std::vector<HostileName> hostileNames(const std::string& shareName, const std::string& marker);

// Plants a copy of the entry fullName of the folder's snapshot under each
// name; false when that entry isn't there.
bool plantCopies(CloudStore& store, const std::string& folderName, const std::string& snapshot,
                 const std::string& fullName, const std::vector<HostileName>& names);

}  // namespace testportal
