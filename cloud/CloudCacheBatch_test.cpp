#include "cloud/CloudCacheBatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Clock.h"
#include "common/FSUtils.h"
#include "testsupport/TempDir.h"

namespace {

// A cache whose rows a second connection (the sqlite3 shell) reads: what
// it sees is what a crash would leave.
class CacheBatchTest : public ::testing::Test {
protected:
    CacheBatchTest() : dir("cache-batch"), cache(dir.path(), "cloudCache.db", false) {
        cache.beginTransaction();
        for (int i = 0; i < 10; ++i)
            cache.insertFileLocalData("share/f" + std::to_string(i), "S", FSUtils::FT_FILE, "Size=1\n",
                                      "m" + std::to_string(i), 1);
        cache.commitTransaction();
    }

    // Marks file i as sent, the way an upload does.
    void markSent(int i) {
        cache.updateFileCloudData("share", "f" + std::to_string(i));
        cache.commit();
    }
    // Rows whose cloud side a reader outside sees.
    int durable() {
        std::string out = cloudtest::runCommand("sqlite3 '" + dir.file("cloudCache.db") +
                                                "' \"SELECT count(*) FROM files WHERE cloudmd5 <> '';\" 2>&1");
        return std::stoi(out);
    }

    ManualClock clock;
    ScopedClock installed{&clock};
    TempDir dir;
    CloudCache cache;
};

TEST_F(CacheBatchTest, MarksBecomeDurableByCountByAgeAndAtTheEnd) {
    cache.beginBatch(3, 1000);
    markSent(0);
    markSent(1);
    EXPECT_EQ(durable(), 0);
    markSent(2);  // the third: the batch is full
    EXPECT_EQ(durable(), 3);
    markSent(3);
    clock.advanceMs(999);
    EXPECT_EQ(durable(), 3);
    clock.advanceMs(1);
    markSent(4);  // a second old
    EXPECT_EQ(durable(), 5);
    markSent(5);
    cache.endBatch();
    EXPECT_EQ(durable(), 6);
    cache.endBatch();  // nothing open: nothing happens

    // Outside a batch each mark is durable at once again.
    markSent(6);
    EXPECT_EQ(durable(), 7);
}

TEST_F(CacheBatchTest, ScopeLeftByAnExceptionKeepsTheMarksMadeBeforeIt) {
    try {
        CloudCacheBatch batch(&cache, 100, 60000);
        markSent(0);
        markSent(1);
        EXPECT_EQ(durable(), 0);
        throw std::runtime_error("the link is gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(durable(), 2);
    // The cache takes writes and transactions as before.
    cache.beginTransaction();
    markSent(2);
    EXPECT_EQ(durable(), 3);
}

TEST_F(CacheBatchTest, ATransactionLeftOpenBeforeTheBatchEndsWithIt) {
    cache.beginTransaction();
    markSent(0);  // commit() ends the caller's transaction, as before
    EXPECT_EQ(durable(), 1);
    cache.beginTransaction();
    cache.updateFileCloudData("share", "f1");
    {
        CloudCacheBatch batch(&cache, 100, 60000);
        EXPECT_EQ(durable(), 2);
        markSent(2);
    }
    EXPECT_EQ(durable(), 3);
}

// A damaged database found in the middle of a batch is rebuilt; the marks
// after it go on in a batch of the new database.
TEST_F(CacheBatchTest, BatchGoesOnAfterTheDatabaseIsRebuilt) {
    // Only what the first mark reads is held in memory: the damage to the
    // rest is found.
    cache.reopen();
    CloudCacheBatch batch(&cache, 3, 60000);
    markSent(0);
    ASSERT_TRUE(cloudtest::damageRows(dir.file("cloudCache.db")));
    EXPECT_THROW(cache.isEmpty(), Exception);
    EXPECT_TRUE(cache.isEmpty()) << "rebuilt empty";
    for (int i = 0; i < 7; ++i) {
        cache.insertFileLocalData("share/g" + std::to_string(i), "S", FSUtils::FT_FILE, "Size=1\n",
                                  "n" + std::to_string(i), 1);
        cache.updateFileCloudData("share", "g" + std::to_string(i));
        EXPECT_NO_THROW(cache.commit()) << i;
    }
    EXPECT_EQ(durable(), 6) << "two full batches";
    cache.endBatch();
    EXPECT_EQ(durable(), 7);
}

}  // namespace
