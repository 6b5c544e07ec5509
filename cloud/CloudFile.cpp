/*
 * Joins an entry's path and name, and defines the iterator's destructor.
 */
#include "cloud/CloudFile.h"

std::string CloudFile::getFileFullName() const {
    if (path.empty()) return name;
    if (name.empty()) return path;
    return path + "/" + name;
}

CloudFilesIterator::~CloudFilesIterator() = default;
