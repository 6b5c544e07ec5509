#pragma once

#include <string>
#include <vector>

// The snapshots this device's backups opened and did not finish, oldest
// first, and the newest snapshot one of them finished, in a small file of
// their own: a backup's thread marks its snapshot there itself before it
// changes anything in it, so the mark must not wait for the configuration
// store (the main thread's). The file is text:
//
//     zylord unfinished snapshots
//     finished <id>   the newest finished snapshot; absent when none is known
//     <id>            one line each, oldest first
//     end <count>     the count of <id> lines
//
// replaced whole (AtomicFile) on every change. Plain functions; the caller
// serialises the writers of one file.
namespace unfinishedlist {

// How many are kept: the newest.
const size_t kKept = 32;

// The name of the file in the daemon's state folder.
extern const char kFileName[];

// Adds id as the newest unless it is listed already (false then), and drops
// the oldest beyond kKept: only the marks of snapshots long behind the
// newest go.
bool add(std::vector<std::string>& list, const std::string& id);
// Removes id; false when it was not listed.
bool remove(std::vector<std::string>& list, const std::string& id);

// Whether id can be written as a line of the file (printable, no blank).
bool fits(const std::string& id);
// The file's text: the newest kKept of list that fit, and finished when it
// fits.
std::string form(const std::vector<std::string>& list, const std::string& finished = "");
// The list in text, and the finished snapshot ("" when it names none);
// false, with both empty, for text of another form (a damaged file) or of
// more than kKept ids.
bool parse(const std::string& text, std::vector<std::string>& list, std::string* finished = nullptr);

// Replaces the file at path with list and finished, durably (synced,
// renamed, its folder synced); false, after a log line and with *error the
// failing call's errno, when it could not be written.
bool store(const std::string& path, const std::vector<std::string>& list, const std::string& finished = "",
           int* error = nullptr);
// The list in the file at path, and its finished snapshot: empty when there
// is none, and empty after a log line when it can't be read or is damaged.
std::vector<std::string> load(const std::string& path, std::string* finished = nullptr);

}  // namespace unfinishedlist
