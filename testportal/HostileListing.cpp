#include "testportal/HostileListing.h"

namespace testportal {

std::vector<HostileName> hostileNames(const std::string& share, const std::string& marker) {
    return {
        {share, "../" + marker, "a parent of the share by the name"},
        {share, "../../" + marker, "two levels up by the name"},
        {share + "/..", marker, "a parent of the share by the path"},
        {share + "/sub/../..", marker, "up through a folder by the path"},
        {"/tmp", marker, "an absolute path"},
        {share, "/" + marker, "an absolute name"},
        {share, "sub/" + marker, "a name holding a slash"},
        {share + "//sub", marker, "an empty component"},
        {share + "/.", marker, "a dot component"},
        {share, "..", "the name .. itself"},
    };
}

bool plantCopies(CloudStore& store, const std::string& folderName, const std::string& snapshot,
                 const std::string& fullName, const std::vector<HostileName>& names) {
    int folder = store.folderId(folderName);
    for (const CloudEntry& e : store.entries(folder, snapshot)) {
        if (e.fullName() != fullName) continue;
        for (const HostileName& n : names) {
            CloudEntry copy = e;
            copy.path = n.path;
            copy.name = n.name;
            store.plantEntry(folder, snapshot, copy);
        }
        return true;
    }
    return false;
}

}  // namespace testportal
