/*
 * Checks who may take a FolderLock and what the refusal says, by comparing whole exception texts.
 * The helper lockFailure tries to take a lock and turns the outcome into a string, while
 * HeldInChild supplies a second process that holds or fails to get the same lock. The first test
 * passes one folder from child to parent to nobody, so its steps depend on their order.
 */
#include "common/FolderLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/tests/HeldInChild.h"
#include "common/tests/TestStreams.h"

using teststreams::TempDir;
using teststreams::readFile;
using teststreams::writeFile;

namespace {

// The lock lives only inside the try block, so a successful probe does not keep the folder held
// for the checks after it.
std::string lockFailure(const std::string& dir, const std::string& name = "x.lock") {
    try {
        FolderLock lock(dir, name);
    } catch (const Exception& e) {
        return e.what();
    }
    return "locked";
}

}  // namespace

TEST(FolderLockTest, AFolderHeldByAnotherProcessIsRefusedWithItsId) {
    TempDir dir;
    std::string folder = dir.path("");
    // The last character goes because the paths and messages below add their own "/", and whole
    // strings are compared.
    folder.pop_back();
    {
        HeldInChild holder([&folder] { return std::make_shared<FolderLock>(folder, "x.lock"); });
        ASSERT_TRUE(holder.holding());
        EXPECT_EQ(readFile(folder + "/x.lock"), StringUtils::i2s(holder.pid()) + "\n");
        EXPECT_EQ(lockFailure(folder),
                  "The folder " + folder + " is in use by process " + StringUtils::i2s(holder.pid()));
        // Another lock file is another lock.
        EXPECT_EQ(lockFailure(folder, "y.lock"), "locked");
    }
    // Gone with the process, and the file left behind is no obstacle.
    {
        // Reached only after the holder's scope has closed, so the same lock file now has to be
        // free.
        FolderLock lock(folder, "x.lock");
        EXPECT_EQ(lock.path(), folder + "/x.lock");
        // Refused in this process too, which still holds it afterwards.
        std::string me = StringUtils::i2s(getpid());
        EXPECT_EQ(lockFailure(folder), "The folder " + folder + " is in use by process " + me);
        HeldInChild other([&folder] { return std::make_shared<FolderLock>(folder, "x.lock"); });
        EXPECT_FALSE(other.holding());
    }
    // Releasing leaves the file and the last holder's id in place, so its content alone does not
    // show that the folder is held.
    EXPECT_EQ(readFile(folder + "/x.lock"), StringUtils::i2s(getpid()) + "\n");
    EXPECT_EQ(lockFailure(folder), "locked");
}

TEST(FolderLockTest, ALockThatCannotBeMadeSaysWhy) {
    TempDir dir;
    writeFile(dir.path("file"), "x");
    ASSERT_EQ(mkdir(dir.path("folder").c_str(), 0700), 0);
    // The link's target exists, so the expected error comes from the link itself and not from a
    // dangling path.
    ASSERT_EQ(symlink("/dev/null", dir.path("folder/link.lock").c_str()), 0);
    // Opening a FIFO for one direction can wait for the other end, so this case also needs the
    // constructor to return at all.
    ASSERT_EQ(mkfifo(dir.path("folder/fifo.lock").c_str(), 0600), 0);
    EXPECT_EQ(lockFailure(dir.path("missing")),
              "Cannot lock the folder " + dir.path("missing") + ": No such file or directory");
    EXPECT_EQ(lockFailure(dir.path("file")), "Cannot lock the folder " + dir.path("file") + ": Not a directory");
    EXPECT_EQ(lockFailure(dir.path("folder"), "link.lock"),
              "Cannot lock the folder " + dir.path("folder") + ": Too many levels of symbolic links");
    EXPECT_EQ(lockFailure(dir.path("folder"), "fifo.lock"), "Cannot lock the folder " + dir.path("folder") +
                                                                ": " + dir.path("folder/fifo.lock") +
                                                                " is not a regular file");
}
