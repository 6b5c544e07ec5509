/*
 * Pins the exact text changeStamp gives for regular files and symbolic links, and the empty text
 * it gives for other types. Each row is turned into a stat64 by statOf and compared as a whole
 * string.
 */
#include "cloud/ContentStamp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

struct stat64 statOf(mode_t type, unsigned long long ino, long long sec, long nsec) {
    struct stat64 st;
    memset(&st, 0, sizeof st);
    // The permission bits are added so that the type test has to work on a realistic mode.
    st.st_mode = type | 0644;
    st.st_ino = static_cast<ino64_t>(ino);
    st.st_ctim.tv_sec = static_cast<time_t>(sec);
    st.st_ctim.tv_nsec = nsec;
    return st;
}

// The text is what caches hold: its form never changes, or every file of
// every cache would be read again at the next backup.
TEST(ContentStampTest, ChangeStampTextKeepsItsForm) {
    // Nanoseconds are padded on the left to nine digits: 10 becomes 000000010. Without the inode,
    // a 0 keeps its place before the colon.
    const struct {
        mode_t type;
        unsigned long long ino;
        long long sec;
        long nsec;
        bool withInode;
        const char* text;
    } cases[] = {
        {S_IFREG, 5, 100, 0, true, "5:100.000000000"},
        {S_IFREG, 5, 100, 1, true, "5:100.000000001"},
        {S_IFREG, 11256178, 1797391586, 745396782, true, "11256178:1797391586.745396782"},
        {S_IFLNK, 7, 4102444800LL, 999999999, true, "7:4102444800.999999999"},
        {S_IFREG, 7, -1, 500000000, true, "7:-1.500000000"},
        {S_IFREG, ULLONG_MAX, 1, 10, true, "18446744073709551615:1.000000010"},
        {S_IFREG, 9, 100, 0, false, "0:100.000000000"},
        {S_IFDIR, 9, 100, 0, true, ""},
        {S_IFIFO, 9, 100, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // With a 32-bit time_t, seconds such as 4102444800 would be cut by statOf's cast, so those
        // rows are skipped.
        if (sizeof(time_t) < 8 && (c.sec > INT_MAX || c.sec < INT_MIN)) continue;
        EXPECT_EQ(changeStamp(statOf(c.type, c.ino, c.sec, c.nsec), c.withInode), c.text);
    }
}

}  // namespace
