#pragma once

// A path past the longest the system takes by name, made in a share: what a
// client of the share can make and a backup can't describe.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace deeppath {

// Folders of 200 characters below top, made one at a time past PATH_MAX,
// with a file at the bottom: a path no call by name reaches, as a client
// of a share can make one.
inline void makeDeeperThanPathMax(const std::string& top) {
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const std::string level(200, 'd');
    for (int i = 0; i < 24 && dir >= 0; ++i) {
        EXPECT_EQ(mkdirat(dir, level.c_str(), 0755), 0);
        int next = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    ASSERT_GE(dir, 0);
    int file = openat(dir, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, "deep\n", 5), 5);
    close(file);
    close(dir);
}

}  // namespace deeppath
