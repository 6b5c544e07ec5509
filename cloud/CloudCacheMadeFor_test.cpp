// A share's cache names the share and the folder it was made for: found in
// another folder (copied or moved there with a folder, or with its cache
// folder alone), it is started anew; in its own, it is kept. A cache from
// before caches named their folder is kept when it holds nothing of another
// share.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cloud/CloudCache.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/FSUtils.h"
#include "testsupport/TempDir.h"

using cloudtest::runCommand;

namespace {

// A share folder with a cache holding one file of it, stamped.
std::string makeShare(TempDir& dir, const std::string& name) {
    const std::string share = dir.makeDir(name);
    mkdir((share + "/.zylor").c_str(), 0771);
    CloudCache c(share + "/.zylor", "cloudCache.db", false, name);
    c.insertFileCloudData(name, "a.txt", "S1", FSUtils::FT_FILE, "Size=1\n", "m", 1);
    c.setLastStartedSnapshot("S1");
    return share;
}

// Whether the cache of share at folder, opened, still holds what it held.
bool kept(const std::string& folder, const std::string& share) {
    CloudCache c(folder + "/.zylor", "cloudCache.db", false, share);
    return c.getLastStartedSnapshot() == "S1";
}

std::string sql(const std::string& folder, const std::string& statement) {
    return runCommand("sqlite3 '" + folder + "/.zylor/cloudCache.db' \"" + statement + "\"");
}

}  // namespace

TEST(CloudCacheMadeForTest, ACacheInAFolderItWasNotMadeForStartsAnew) {
    TempDir dir("madefor");
    const std::string docs = makeShare(dir, "docs");
    EXPECT_TRUE(kept(docs, "docs")) << "its own folder";

    struct Road {
        const char* what;
        const char* commands;  // in dir
        const char* folder;
        const char* share;
    };
    const Road roads[] = {
        {"copied beside itself", "cp -a docs docs-copy", "docs-copy", "docs-copy"},
        {"its cache folder moved to a sibling", "mkdir sibling && cp -a docs/.zylor sibling/", "sibling", "sibling"},
        {"in a new folder of its share's name", "mkdir -p other && cp -a docs other/", "other/docs", "docs"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        ASSERT_EQ(runCommand("cd '" + dir.path() + "' && " + road.commands + " && echo ok"), "ok");
        const std::string folder = dir.path() + "/" + road.folder;
        {
            CloudCache c(folder + "/.zylor", "cloudCache.db", false, road.share);
            EXPECT_TRUE(c.isEmpty());
            c.setLastStartedSnapshot("S1");
        }
        EXPECT_TRUE(kept(folder, road.share)) << "started anew for its new folder, it is that folder's";
        EXPECT_TRUE(kept(docs, "docs")) << "the cache it came from stays";
    }
}

TEST(CloudCacheMadeForTest, ACacheReopenedAfterAnotherFolderSCacheWasPutInItsPlaceStartsAnew) {
    TempDir dir("madefor");
    const std::string docs = makeShare(dir, "docs");
    const std::string media = makeShare(dir, "media");
    CloudCache c(media + "/.zylor", "cloudCache.db", false, "media");
    ASSERT_EQ(runCommand("rm -rf '" + media + "/.zylor' && cp -a '" + docs + "/.zylor' '" + media + "/' && echo ok"),
              "ok");
    ASSERT_TRUE(c.fileReplaced());
    c.reopen();
    EXPECT_TRUE(c.isEmpty());
    EXPECT_TRUE(kept(docs, "docs"));
}

// Caches from before: the table of their folder emptied.
TEST(CloudCacheMadeForTest, ACacheThatNamesNoFolderIsKeptUnlessItHoldsAnotherShare) {
    TempDir dir("madefor");
    const std::string docs = makeShare(dir, "docs");
    const std::string media = makeShare(dir, "media");
    for (const std::string& folder : {docs, media}) sql(folder, "DELETE FROM madefor;");
    sql(media, "INSERT INTO files (path, filename, cloudmd5) VALUES ('docs', 'b.txt', 'm');");

    EXPECT_TRUE(kept(docs, "docs"));
    EXPECT_EQ(sql(docs, "SELECT share FROM madefor;"), "docs") << "named once taken";
    EXPECT_FALSE(kept(media, "media"));
    EXPECT_EQ(sql(media, "SELECT count(*) FROM files;"), "0");
}
