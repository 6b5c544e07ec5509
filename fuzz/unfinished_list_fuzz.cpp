// The file of the snapshots the device's backups did not finish, as read
// back at a start: refused whole, or read as a list that, written again,
// reads back the same (ids each once, at most the kept number, the newest
// finished snapshot a single id).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/FuzzSupport.h"
#include "nas/backup/UnfinishedList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> list;
    std::string finished;
    if (!unfinishedlist::parse(text, list, &finished)) {
        FUZZ_CHECK(list.empty() && finished.empty(), "a refused file left a list");
        return 0;
    }
    FUZZ_CHECK(list.size() <= unfinishedlist::kKept, "more ids than kept");
    for (const std::string& id : list) {
        FUZZ_CHECK(unfinishedlist::fits(id), "an id that is no line: " + id);
        FUZZ_CHECK(std::count(list.begin(), list.end(), id) == 1, "an id twice: " + id);
    }
    FUZZ_CHECK(finished.empty() || unfinishedlist::fits(finished), "a finished id that is no line");
    std::vector<std::string> again;
    std::string finishedAgain;
    FUZZ_CHECK(unfinishedlist::parse(unfinishedlist::form(list, finished), again, &finishedAgain),
               "a list read does not read back");
    FUZZ_CHECK(again == list && finishedAgain == finished, "a list read back differs");
    return 0;
}
