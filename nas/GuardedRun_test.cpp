/*
 * Runs guardedRun over a table of bodies, one that returns and five that throw, comparing exit
 * code and captured log.
 */
#include "nas/GuardedRun.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "testsupport/LogCapture.h"

namespace {

TEST(GuardedRunTest, ExitCodesAndLoggedTexts) {
    // The row with a cause expects both texts, joined by a newline, so logging the outer text
    // alone would fail. IOException and MsgException expect 1, so they must be caught as
    // Exception.
    struct Row {
        const char* title;
        std::function<void()> body;
        int code;
        const char* logged;  // null: nothing logged
    } rows[] = {
        {"returns", [] {}, 0, nullptr},
        {"exception with cause", [] { throw Exception("loop failed", Exception("socket gone")); }, 1,
         "loop failed\nsocket gone"},
        {"subclass", [] { throw IOException("read failed"); }, 1, "read failed"},
        {"message exception", [] { throw MsgException(-3, "portal said no"); }, 1, "portal said no"},
        {"standard exception", [] { throw std::runtime_error("bad state"); }, 2, "bad state"},
        {"allocation", [] { throw std::bad_alloc(); }, 2, "std::bad_alloc"},
    };
    LogCapture log;
    for (const Row& r : rows) {
        // Lines left from the previous row would break the count below.
        log.clear();
        EXPECT_EQ(guardedRun(r.body), r.code) << r.title;
        std::vector<std::pair<int, std::string>> lines = log.entries();
        if (!r.logged) {
            EXPECT_TRUE(lines.empty()) << r.title;
            continue;
        }
        // Stops the test here if nothing was logged, since lines[0] would not exist.
        ASSERT_EQ(lines.size(), 1u) << r.title;
        EXPECT_EQ(lines[0].first, 10001) << r.title << ": logged at level 1";
        EXPECT_EQ(lines[0].second, r.logged) << r.title;
    }
}

}  // namespace
