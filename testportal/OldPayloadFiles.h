#pragma once

// The payload files of a store written before the packs: one file per chunk
// or map, named by the hex of its id, in DIR/f<folder>/chunks and maps,
// either directly (the first layout) or in 256 spread folders "00" to "ff".
// The cloud store reads them once, when it opens, into its packs and
// database, and then removes them.
//
// Not thread-safe: the cloud store uses it while it opens.

#include <functional>
#include <string>

namespace testportal {

class OldPayloadFiles {
public:
    struct File {
        int folder = 0;
        bool map = false;
        std::string name;  // the id, as bytes
        std::string data;
    };

    explicit OldPayloadFiles(std::string dir);
    OldPayloadFiles(const OldPayloadFiles&) = delete;
    OldPayloadFiles& operator=(const OldPayloadFiles&) = delete;

    // Whether any folder still has chunks/ or maps/.
    bool any();
    // Each file, one at a time; throws when one can't be read.
    void forEach(const std::function<void(const File&)>& each);
    // Removes the files and their folders.
    void remove();

private:
    // Each chunks/ or maps/ folder there: its folder id and kind.
    void forEachKind(const std::function<void(int folder, bool map, const std::string& path)>& each);

    std::string mDir;
};

}  // namespace testportal
