#pragma once

#include <string>

#include "common/UniqueFd.h"

class LocalFS;

// Whether nothing is at a file's place on a share, reached as the restore
// reaches it (no link followed). The files of a folder come together, so
// the last folder stays open; a folder missing now holds nothing the
// restore could reuse, whatever it makes there later.
class PlaceCheck {
public:
    bool isFree(LocalFS* share, const std::string& rel);

private:
    bool mOpened = false;
    bool mMissing = false;
    std::string mRoot;
    std::string mParent;
    UniqueFd mDir;
};
