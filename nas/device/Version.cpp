/*
 * Builds the three forms of the version from one set of constants, so they can't disagree.
 */
#include "nas/device/Version.h"

#include <string>

#include "common/StringUtils.h"

namespace {

const int kMajor = 2;
const int kMinor = 0;
const int kBuild = 49;
const int kRevision = 0;
const char kSuffix[] = "";

}  // namespace

const char* getVersionStr() {
    // A static's first initialisation is safe from any thread.
    static const std::string text =
        StringUtils::formatString(0, "%d.%d.%d.%d%s", kMajor, kMinor, kBuild, kRevision, kSuffix);
    return text.c_str();
}

const char* getShortVersionStr() {
    static const std::string text = StringUtils::formatString(0, "%d.%d.%d%s", kMajor, kMinor, kBuild, kSuffix);
    return text.c_str();
}

// Each part has eight bits: a build of 256 would spill into bit 16, the minor's lowest, and read
// as another version.
unsigned int getVersion() {
    return static_cast<unsigned>(kMajor) << 24 | static_cast<unsigned>(kMinor) << 16 |
           static_cast<unsigned>(kBuild) << 8 | static_cast<unsigned>(kRevision);
}
