#pragma once

// The entries a restore placed in the folder it works in, so that a name
// the volume takes for one of them (a case-folding or normalising volume:
// "Readme" reaching "README") is never taken for the user's copy of that
// name and replaced or skipped. What stands at a name is one of them when
// it is the same entry (see twinnames::alike) and the folder lists no
// entry of that exact name. Only names of one twin key are looked at on
// the disk: a name met for the first time costs nothing. The files of a
// folder come together: only the last folder's are kept. One thread at a
// time (the restore's).

#include <map>
#include <string>
#include <vector>

class RestoreTwins {
public:
    // The name of rel's folder this run placed that the entry standing at
    // rel (below root) is; "" when nothing stands there, or something the
    // run did not place.
    std::string twinOf(const std::string& root, const std::string& rel);
    // What stands at rel now was placed there by this run.
    void placed(const std::string& root, const std::string& rel);

private:
    // The names kept forgotten when rel's folder is another than the last.
    void reach(const std::string& root, const std::string& rel);

    // The twin key of leaf; asked twice for each file (before and after
    // it is placed), made once.
    const std::string& keyOf(const std::string& leaf);

    std::string mRoot;
    std::string mParent;
    bool mReached = false;
    // The names placed in the folder, by twin key.
    std::map<std::string, std::vector<std::string>> mByKey;
    std::string mKeyedLeaf;
    std::string mKey;
};
