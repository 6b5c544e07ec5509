/*
 * Keeps a short list of snapshot ids, and one finished id beside it, in a small text file that
 * reads back whole or not at all. add and remove change just the caller's vector; store writes it
 * through form, and load reads it through parse, which checks the header, the ids and the closing
 * count. A load that fails yields an empty list and no error code, so the log line is the one sign
 * of damage.
 */
#include "nas/backup/UnfinishedList.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/AtomicFile.h"
#include "common/Dlog.h"

namespace unfinishedlist {

const char kFileName[] = "unfinished-snapshots";

namespace {

const char kHeader[] = "zylord unfinished snapshots";
const char kEnd[] = "end ";
const char kFinished[] = "finished ";
// Far above kKept lines of any id a portal gives: a bigger file is no list.
const size_t kMaxFileSize = 64 * 1024;
const size_t kMaxIdLength = 256;

}  // namespace

bool add(std::vector<std::string>& list, const std::string& id) {
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.push_back(id);
    // A 33rd id makes the size 33, and the erase up to end - 32 drops just the first, oldest one.
    if (list.size() > kKept) list.erase(list.begin(), list.end() - kKept);
    return true;
}

bool remove(std::vector<std::string>& list, const std::string& id) {
    auto at = std::find(list.begin(), list.end(), id);
    if (at == list.end()) return false;
    list.erase(at);
    return true;
}

bool fits(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    // Blanks and control bytes would break the line format. Bytes from 0x80 up are refused whether
    // char is signed or not: as negative values they fail the first test, as positive ones the
    // second.
    return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string form(const std::vector<std::string>& list, const std::string& finished) {
    std::string text = std::string(kHeader) + "\n";
    if (fits(finished)) text += kFinished + finished + "\n";
    size_t written = 0;
    auto from = list.size() > kKept ? list.end() - kKept : list.begin();
    for (auto it = from; it != list.end(); ++it) {
        // Left out and not counted, so the end line gives the number of lines really written; a
        // count of the whole list would make parse refuse the file.
        if (!fits(*it)) continue;
        text += *it + "\n";
        ++written;
    }
    return text + kEnd + std::to_string(written) + "\n";
}

bool parse(const std::string& text, std::vector<std::string>& list, std::string* finished) {
    list.clear();
    if (finished) finished->clear();
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line ends with a newline too: one without was cut short.
        if (end == std::string::npos) return false;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 || lines.front() != kHeader) return false;
    // Files of earlier versions name no finished snapshot.
    std::string newest;
    // The - 1 leaves out the terminating NUL. The blank in the prefix keeps this line apart from
    // an id, since fits refuses blanks.
    if (lines[1].compare(0, sizeof kFinished - 1, kFinished) == 0) {
        newest = lines[1].substr(sizeof kFinished - 1);
        if (!fits(newest) || lines.size() < 3) return false;
        // With this line gone, both forms of the file are header, ids and end line, and the checks
        // below serve both.
        lines.erase(lines.begin() + 1);
    }
    const std::string& last = lines.back();
    if (last.compare(0, sizeof kEnd - 1, kEnd) != 0) return false;
    const std::string count = last.substr(sizeof kEnd - 1);
    // strtoul alone would take a sign, leading blanks or trailing text. Digits only, and three at
    // most, also keep it from overflowing.
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // All lines but the header and the end line: four lines make two ids, so the count must be 2.
    const size_t ids = lines.size() - 2;
    if (std::strtoul(count.c_str(), nullptr, 10) != ids || ids > kKept) return false;
    std::vector<std::string> out(lines.begin() + 1, lines.end() - 1);
    for (size_t i = 0; i < out.size(); ++i)
        if (!fits(out[i]) || std::find(out.begin(), out.begin() + i, out[i]) != out.begin() + i) return false;
    // The results are handed over after the last check, so a false return leaves both empty, as
    // cleared at the start.
    list.swap(out);
    if (finished) finished->swap(newest);
    return true;
}

bool store(const std::string& path, const std::vector<std::string>& list, const std::string& finished,
           int* error) {
    // A local of its own, since the log line needs the errno even when the caller passes no error.
    int failed = 0;
    if (AtomicFile::write(path, form(list, finished), &failed)) return true;
    DlogFunc(DLOG_ERROR, "The unfinished snapshots were not stored in %s: %s", path.c_str(),
             AtomicFile::errorText(failed).c_str());
    if (error) *error = failed;
    return false;
}

std::vector<std::string> load(const std::string& path, std::string* finished) {
    if (finished) finished->clear();
    std::vector<std::string> list;
    std::string text;
    int error = 0;
    if (!AtomicFile::read(path, text, &error, kMaxFileSize)) {
        // No file yet is the normal state before the first store, so it gives an empty list
        // without a log line.
        if (error != ENOENT)
            DlogFunc(DLOG_ERROR, "The unfinished snapshots in %s can't be read (%s): none are known",
                     path.c_str(), AtomicFile::errorText(error).c_str());
        return list;
    }
    if (!parse(text, list, finished))
        DlogFunc(DLOG_ERROR, "The unfinished snapshots in %s are damaged: none are known", path.c_str());
    return list;
}

}  // namespace unfinishedlist
