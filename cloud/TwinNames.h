#pragma once

// Two names a volume may take for one entry (a case-folding or normalising
// volume: "Readme" reaching "README"), and how a restore tells that it met
// an entry it placed itself under another name.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace twinnames {

// Names a volume may take for one share this key: letters of Latin, Greek
// and Cyrillic script in one case, and a letter that may carry a mark
// (joined to it or not) left out with its mark. Anything else is kept, so
// that only names close to each other are looked at on the disk.
std::string key(const std::string& leaf);

// Where names that may be one share a place among few: a plain ASCII
// name's key; one for all other names, whose scripts (Armenian, say) a
// volume may fold beyond what the key does, so they are compared on the
// disk.
std::string bucket(const std::string& leaf);

// What stands at name in the folder dir now, not the look a FUSE volume
// keeps of the name for a second after the entry changed under another
// name; false, errno set, when nothing does. A link is not followed.
bool lookNow(int dir, const char* name, struct stat64* st);

// One entry reached by two names: the same inode or, on a volume whose
// inode numbers follow the name asked for (a FUSE one), the same look to
// the last nanosecond.
bool alike(const struct stat64& a, const struct stat64& b);

// Whether a and b are plain ASCII names that differ in letters' case
// alone. Where the folder lists one and the other reaches an entry, the
// volume takes them for one: that entry is the listed one, whatever look
// the volume's cache still keeps of the other name (a FUSE volume keeps a
// name's look for a second after the entry changed under another name).
bool asciiCaseTwins(const std::string& a, const std::string& b);

// Whether the folder dir lists an entry named exactly leaf; when it
// doesn't and st is given, other names the listed entry alike to st (""
// when none is).
bool lists(int dir, const std::string& leaf, const struct stat64* st, std::string* other);

// Of others (names in the folder dir, folders or not as folders says), the
// one that stands at name under another name; "" when none does.
std::string twinAmong(int dir, const std::string& name, const std::vector<std::string>& others,
                      bool folders);

}  // namespace twinnames
