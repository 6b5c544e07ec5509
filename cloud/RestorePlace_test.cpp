// Where a rebuilt file or link goes by the overwrite mode and what stands at
// its place, on a plain folder without a portal.
#include "cloud/RestorePlace.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cloud/RestoreWork.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Exception.h"
#include "common/Streams.h"
#include "common/SystemError.h"
#include "common/UniqueFd.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

namespace {

// What is put at d/a.txt before an entry is placed there; FULL_FOLDER is a folder holding one
// file, "mine".
enum Standing { NOTHING, FILE_THERE, LINK_THERE, EMPTY_FOLDER, FULL_FOLDER };

// One row of the mode table. there and wasThere are set apart on purpose: FILE_THERE with wasThere
// false is a file that came after the download began, so put tries the place first, gets EEXIST
// and only then goes by the mode.
struct Case {
    eOverwriteMode mode;
    Standing there;
    bool wasThere;           // seen when the download began
    const char* outcome;     // "placed", "skipped" or the exception's text
    // Empty when nothing is placed. Any value but "a.txt" also means that a.txt must be left as it
    // was.
    const char* placedAs;    // where the entry went
};

// The parameter picks the kind of entry: false restores a file, true a link.
class RestorePlaceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(share.file("d").c_str(), 0755), 0);
        shareDir = UniqueFd(open(share.file("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        workDir = UniqueFd(open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(shareDir.valid() && workDir.valid());
    }

    // The restored entry: a file with its text, or a link to it.
    std::unique_ptr<RestoreWork> rebuilt(bool unnamed) {
        std::unique_ptr<RestoreWork> w(new RestoreWork(GetParam(), workDir.get(), "f.tmp",
                                                       work.file("f.tmp"), shareDir.get(), unnamed));
        std::string text = "restored";
        // The same bytes serve both kinds: they are a file's content or a link's target.
        w->output()->write(&text[0], static_cast<int>(text.size()));
        // The running user's own ids, since giving a file to another owner takes privileges.
        tFileAttributes attributes = {0640, static_cast<uint32_t>(geteuid()),
                                      static_cast<uint32_t>(getegid())};
        w->finish(attributes, 1600000000);
        return w;
    }
    // A file's text or a link's target at rel; "folder" for a folder.
    std::string at(const std::string& rel) {
        // lstat, not stat: the restored link points to a name that doesn't exist, and following it
        // would report nothing there.
        struct stat st;
        std::string path = share.file("d/" + rel);
        if (lstat(path.c_str(), &st) != 0) return "";
        if (S_ISDIR(st.st_mode)) return "folder";
        if (S_ISLNK(st.st_mode)) return "-> " + cloudtest::linkText(path);
        return cloudtest::runCommand("cat '" + path + "'");
    }
    std::string restored() { return GetParam() ? "-> restored" : "restored"; }

    // Members are destroyed in reverse order, so the descriptors below close before their folders
    // are removed.
    TempDir share{"share"};
    TempDir work{"work"};
    UniqueFd shareDir, workDir;
};

TEST_P(RestorePlaceTest, EachModeOverWhatStandsThere) {
    // besideName formats local time, so the expected names hold only in a fixed zone: 1000 ms is
    // second 1, which in UTC gives 1970-01-01T00-00-01. tzset is called because localtime_r need
    // not read TZ again itself.
    ScopedEnv tz("TZ", "UTC");
    tzset();
    const Case cases[] = {
        {OVERWRITE, NOTHING, false, "placed", "a.txt"},
        {OVERWRITE, FILE_THERE, true, "placed", "a.txt"},
        {OVERWRITE, LINK_THERE, true, "placed", "a.txt"},
        {OVERWRITE, EMPTY_FOLDER, true, "placed", "a.txt"},
        {OVERWRITE, FULL_FOLDER, true, "a folder stands in its place", ""},
        {SKIP, NOTHING, false, "placed", "a.txt"},
        {SKIP, FILE_THERE, false, "skipped", ""},
        {KEEP_BOTH, NOTHING, false, "placed", "a.txt"},
        {KEEP_BOTH, FILE_THERE, false, "placed", "a.1970-01-01T00-00-01.txt"},
        {KEEP_BOTH, FULL_FOLDER, true, "placed", "a.1970-01-01T00-00-01.txt"},
    };
    for (const Case& c : cases) {
        for (bool unnamed : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + " standing " + std::to_string(c.there) +
                         (unnamed ? " unnamed" : ""));
            // Only the contents go: shareDir and workDir stay open over all rows and must still
            // refer to the folders at these paths.
            ASSERT_EQ(system(("rm -rf '" + share.file("d") + "'/* '" + work.path() + "'/*").c_str()), 0);
            std::string place = share.file("d/a.txt");
            if (c.there == FILE_THERE) cloudtest::runCommand("echo -n mine > '" + place + "'");
            if (c.there == LINK_THERE) {
                // The link itself has to give way. If the entry were written through it, at()
                // would still show the old target.
                ASSERT_EQ(symlink("/etc/hostname", place.c_str()), 0);
            }
            if (c.there == EMPTY_FOLDER || c.there == FULL_FOLDER) {
                ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
            }
            // The file inside makes unlinkat fail, which replace turns into kFolderInPlace.
            if (c.there == FULL_FOLDER) cloudtest::runCommand("echo -n mine > '" + place + "/mine'");
            std::string before = at("a.txt");
            // An unnamed work is built only where nothing stands; the other rows use a named one
            // in both passes.
            std::unique_ptr<RestoreWork> w = rebuilt(unnamed && c.there == NOTHING);
            RestorePlace placing(c.mode, share.file("d"), "a.txt", c.wasThere, 1000);
            std::string outcome;
            try {
                outcome = placing.put(*w, shareDir.get()) == RestorePlace::PLACED ? "placed" : "skipped";
            } catch (const Exception& e) {
                outcome = e.what();
            }
            // The work is destroyed first, so that the count of the work folder below sees what it
            // leaves behind.
            w.reset();
            EXPECT_EQ(outcome, c.outcome);
            if (outcome == "placed") {
                EXPECT_EQ(placing.placedAs(), c.placedAs);
                EXPECT_EQ(at(c.placedAs), restored());
            }
            if (std::string(c.placedAs) != "a.txt") {
                EXPECT_EQ(at("a.txt"), before);
            }
            // at() says just "folder" for a folder, so what it holds is compared separately.
            if (c.there == FULL_FOLDER) {
                EXPECT_EQ(cloudtest::runCommand("cat '" + place + "/mine'"), "mine");
            }
            // Nothing is left in the work folder, whatever happened.
            EXPECT_EQ(cloudtest::runCommand("ls -A '" + work.path() + "' | wc -l"), "0");
        }
    }
}

// Keep both takes the next free name beside, never one that is taken by
// anything: a file, a folder, a link.
TEST_P(RestorePlaceTest, KeepBothTakesTheNextFreeName) {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    cloudtest::runCommand("echo -n mine > '" + share.file("d/a.txt") + "'");
    // Counters 0, 1 and 2 are taken by a file, a folder and a link to nothing, so put gets EEXIST
    // three times and places at 3. The stamp and counter go in after the last dot of a.txt, before
    // "txt".
    cloudtest::runCommand("echo -n edited > '" + share.file("d/" + RestorePlace::besideName("a.txt", 1000, 0)) + "'");
    ASSERT_EQ(mkdir(share.file("d/" + RestorePlace::besideName("a.txt", 1000, 1)).c_str(), 0755), 0);
    ASSERT_EQ(symlink("x", share.file("d/" + RestorePlace::besideName("a.txt", 1000, 2)).c_str()), 0);
    std::unique_ptr<RestoreWork> w = rebuilt(false);
    // With wasThere true, put never tries a.txt itself and starts with the names beside it.
    RestorePlace placing(KEEP_BOTH, share.file("d"), "a.txt", true, 1000);
    ASSERT_EQ(placing.put(*w, shareDir.get()), RestorePlace::PLACED);
    EXPECT_EQ(placing.placedAs(), "a.1970-01-01T00-00-01.3.txt");
    EXPECT_EQ(at(placing.placedAs()), restored());
    EXPECT_EQ(at("a.txt"), "mine");
    EXPECT_EQ(at(RestorePlace::besideName("a.txt", 1000, 0)), "edited");
    EXPECT_EQ(at(RestorePlace::besideName("a.txt", 1000, 1)), "folder");
    EXPECT_EQ(at(RestorePlace::besideName("a.txt", 1000, 2)), "-> x");
}

// A work file the volume can't make fails by the entry's path in its share
// and the system's reason, never by the work file's own path.
TEST(RestoreWorkTest, AWorkFileThatCantBeMadeIsNamedByItsPathInTheShare) {
    TempDir work("work");
    UniqueFd dir(open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    const struct {
        // 304 bytes is over the usual limit of 255 for one name, and the folder "gone" was never
        // made.
        std::string name;
        int err;
    } cases[] = {{std::string(300, 'n') + ".tmp", ENAMETOOLONG}, {"gone/f.tmp", ENOENT}};
    for (const auto& c : cases) {
        try {
            RestoreWork w(false, dir.get(), c.name, "proj/a:b.txt", -1, false);
            ADD_FAILURE() << "made " << c.name;
        } catch (const Exception& e) {
            // The whole text is compared, so a message that also held the work file's name would
            // fail here.
            EXPECT_EQ(std::string(e.what()), "DownloadFile: Failed to create file proj/a:b.txt: " + errnoText(c.err));
        }
    }
}

// Each TEST_P above runs twice, once for a file and once for a link.
INSTANTIATE_TEST_SUITE_P(FileOrLink, RestorePlaceTest, ::testing::Values(false, true));

}  // namespace
