#include "cloud/CloudTransaction.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCacheWrapper.h"
#include "cloud/SyncProgCallback.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/Clock.h"
#include "common/Exception.h"
#include "testsupport/TempDir.h"

namespace {

// XML of a "DirEntry" node without children or rules.
DataSet leaf(bool included) {
    return DataSet::fromXML(std::string("<obj class='DirEntry'><att id='name'><val>root</val>"
                                        "</att><att id='isIncluded'><val>") +
                            (included ? "true" : "false") +
                            "</val></att><att id='children'/></obj>");
}

struct Report {
    std::string text;
    int files;
    long long bytes;
};

// Records the reports; onReport may move the clock or ask for a stop.
class Progress : public SyncProgCallback {
public:
    int updateTotal(const std::string& text, int files, long long bytes) override {
        reports.push_back({text, files, bytes});
        return onReport ? onReport(static_cast<int>(reports.size())) : 0;
    }
    void fileEnded(const std::string&, const std::string& name, const std::string& path,
                   const tDateTime&, eRSSyncStatus status, const std::string& why,
                   const FileSyncStatistics&) override {
        ended.push_back(path + "/" + name + " " + std::to_string(status) + " " + why);
    }
    int filesReported() const {
        int n = 0;
        for (const Report& r : reports) n += r.files;
        return n;
    }
    std::vector<Report> reports;
    std::vector<std::string> ended;
    std::function<int(int)> onReport;
};

// A share "data" that is its own volume, as the storage folders are.
class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        share = dir.makeDir("data");
        caches.reset(new CloudCacheWrapper({{"data", share}}, "cloudCache.db", false));
        shares["data"] = ShareData(share, "data");
    }

    // A restore has no exclude tree.
    std::unique_ptr<CloudTransaction> transaction(bool includeAll, bool noCache = false,
                                                  bool restore = false) {
        auto t = std::make_unique<CloudTransaction>(
            shares, SharePathMap{{"data", share}}, caches->getCloudCacheMap(), leaf(includeAll),
            restore ? DataSet::NullDataSet : leaf(false), nullptr, noCache);
        t->setTransactionID("1700000000000");
        return t;
    }

    std::string rows(const std::string& what = "path||'/'||filename") {
        return cloudtest::runCommand("sqlite3 '" + db() + "' \"SELECT " + what +
                                     " FROM files ORDER BY path, filename;\"");
    }
    std::string db() const { return share + "/.zylor/cloudCache.db"; }
    void files(int count, const std::string& sub) {
        dir.makeDir("data/" + sub);
        for (int i = 0; i < count; ++i) dir.write("data/" + sub + "/f" + std::to_string(i), "x");
    }

    TempDir dir{"scan"};
    std::string share;
    std::unique_ptr<CloudCacheWrapper> caches;
    ShareDataMap shares;
    ManualClock clock;
    ScopedClock scoped{&clock};
};

TEST_F(ScanFixture, RecordsWhatIsSelectedAndSkipsTheRest) {
    dir.write("data/a.txt", "hello");
    dir.makeDir("data/sub");
    dir.write("data/sub/b.txt", "b");
    for (const char* skipped : {".zylor", ".Trash", "Vev_Ivor", ".systemfile", "lost+found"}) {
        dir.makeDir(std::string("data/sub/") + skipped);
        dir.write(std::string("data/sub/") + skipped + "/inside", "x");
    }
    dir.write("data/.Trash", "a regular file of that name");
    dir.write("data/lost+found", "skipped whatever its type");
    ASSERT_EQ(symlink("/nonexistent/target", (share + "/link").c_str()), 0);
    ASSERT_EQ(symlink(share.c_str(), (share + "/sub/uplink").c_str()), 0);
    ASSERT_EQ(mkfifo((share + "/fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = share + "/sock";
    if (sockPath.size() < sizeof(addr.sun_path)) {
        memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    close(sock);

    Progress prog;
    EXPECT_EQ(transaction(true)->updateCacheFromFS(&prog, true), 0);
    EXPECT_EQ(rows(),
              "/data\ndata/.Trash\ndata/a.txt\ndata/link\ndata/sub\ndata/sub/b.txt\n"
              "data/sub/uplink");
    EXPECT_EQ(rows("localfiletype||' '||istouched||' '||snapshotid") .substr(0, 31),
              "Directory 1 1700000000000\nfile ");
    std::string link = rows("localfileattr");
    EXPECT_NE(link.find("Type=symLink"), std::string::npos);
    EXPECT_EQ(prog.filesReported(), 5);
    EXPECT_EQ(prog.reports.back().text, "Analyzing local files");

    // Nothing selected: nothing recorded, not even the share root.
    caches->getCloudCacheByVolName("data")->clear();
    Progress none;
    EXPECT_EQ(transaction(false)->updateCacheFromFS(&none, true), 0);
    EXPECT_EQ(rows(), "");
    ASSERT_EQ(none.reports.size(), 1u);
    EXPECT_EQ(none.reports[0].files, 0);
}

TEST_F(ScanFixture, ReportPacingFollowsTheClock) {
    files(2500, "many");
    // The clock stands still: a report per 1001 files, counts as increments.
    Progress still;
    EXPECT_EQ(transaction(true)->updateCacheFromFS(&still, true), 0);
    EXPECT_EQ(still.filesReported(), 2500);
    EXPECT_EQ(still.reports.size(), 4u);  // root, two batches of 1001, the rest at the end
    for (const Report& r : still.reports) EXPECT_LE(r.files, 1001);

    // Two seconds between reports are not enough, three are.
    for (long step : {2L, 3L}) {
        Progress moving;
        moving.onReport = [&](int) {
            clock.advance(step);
            return 0;
        };
        transaction(true)->updateCacheFromFS(&moving, true);
        if (step == 2) {
            EXPECT_EQ(moving.reports.size(), 4u);
        } else {
            EXPECT_EQ(moving.reports.size(), 2503u);  // every entry, then the end
        }
    }

    // A restore scan reports the running total as text.
    Progress restore;
    restore.onReport = [&](int) {
        clock.advance(3);
        return 0;
    };
    transaction(true, false, true)->updateCacheFromFS(&restore, false);
    EXPECT_EQ(restore.reports.back().text, "Analyzing local files : 2500 files");
    EXPECT_EQ(restore.reports.back().files, 0);
}

// A folder swapped for a link between its description and its listing:
// the link is never followed, so nothing from outside the share enters the
// cache, and the folder is reported skipped. Each entry's report is the
// gate: the swap comes at the folder's.
TEST_F(ScanFixture, FolderSwappedForALinkBeforeItsListingIsNotFollowed) {
    dir.makeDir("data/sub");
    dir.write("data/sub/own.txt", "own");
    dir.makeDir("outside");
    dir.write("outside/secret.txt", "secret");
    Progress prog;
    bool swapped = false;
    prog.onReport = [&](int n) {
        clock.advance(3);  // every entry reports
        if (n == 2) {  // the share's root, then its one folder
            EXPECT_EQ(rename((share + "/sub").c_str(), dir.file("away").c_str()), 0);
            EXPECT_EQ(symlink(dir.file("outside").c_str(), (share + "/sub").c_str()), 0);
            swapped = true;
        }
        return 0;
    };
    EXPECT_EQ(transaction(true)->updateCacheFromFS(&prog, true), 0);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(rows(), "/data\ndata/sub");
    ASSERT_EQ(prog.ended.size(), 1u);
    EXPECT_EQ(prog.ended[0], "data/sub 4 Failed to open dir: Too many levels of symbolic links (errno " + std::to_string(ELOOP) + ")");
}

TEST_F(ScanFixture, StopAndFailureLeaveTheCacheUsable) {
    files(30, "d");
    CloudCache* cache = caches->getCloudCacheByVolName("data");
    Progress stop;
    stop.onReport = [&](int n) {
        clock.advance(3);
        return n == 5 ? RS_SYNC_CANCELLED : 0;
    };
    EXPECT_EQ(transaction(true)->updateCacheFromFS(&stop, true), RS_SYNC_CANCELLED);
    EXPECT_EQ(stop.reports.size(), 5u);

    Progress failing;
    failing.onReport = [&](int n) -> int {
        clock.advance(3);
        if (n == 10) throw Exception("progress broke");
        return 0;
    };
    try {
        transaction(true)->updateCacheFromFS(&failing, true);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Update cache failed");
    }
    // No transaction was left open.
    cache->beginTransaction();
    cache->commitTransaction();
}

TEST_F(ScanFixture, QuotaScanLeavesTheCacheFileAlone) {
    files(20, "q");
    Progress first;
    transaction(true)->updateCacheFromFS(&first, true);
    std::string copy = dir.file("copy.db");
    ASSERT_EQ(cloudtest::runCommand("cp '" + db() + "' '" + copy + "' && echo ok"), "ok");
    dir.write("data/q/new", "n");
    Progress quota;
    EXPECT_EQ(transaction(true, true)->updateCacheFromFS(&quota, true), 0);
    EXPECT_EQ(quota.filesReported(), 21);
    EXPECT_EQ(cloudtest::runCommand("cmp '" + db() + "' '" + copy + "' && echo same"), "same");
}

// A listing from the caches would show nothing of a share without a cache,
// nor of the shares at the top that the device lacks.
TEST_F(ScanFixture, CachesHoldAllOfAPathOnlyWithinAShareThatHasOne) {
    shares["other"] = ShareData(dir.makeDir("other"), "other");  // its volume has no cache
    std::unique_ptr<CloudTransaction> t = transaction(true);
    const struct {
        const char* path;
        bool held;
    } cases[] = {
        {"data", true},    {"/data", true},     {"data/", true},   {"/data/sub/deeper", true},
        {"/", false},      {"", false},         {"other", false},  {"/other/sub", false},
        {"gone", false},   {"datax", false},
    };
    for (const auto& c : cases) EXPECT_EQ(t->cachesHoldAllOf(c.path), c.held) << c.path;
}

// The shares a backup selects whose folder is away sit out the run: one
// offered with a cache and gone since (its cache leaves the run, or the
// deletions would empty it in the cloud), one offered without a cache and
// gone since, and one the storage no longer offers. The selected share
// that is there, and one away that nothing selects, stay as they are.
TEST_F(ScanFixture, SelectedSharesAwaySitOutTheRunNamed) {
    shares["nocache"] = ShareData(dir.makeDir("nocache"), "nocache");  // its volume has no cache
    shares["here"] = ShareData(dir.makeDir("here"), "here");
    shares["unselected"] = ShareData(dir.file("unselected"), "unselected");
    caches.reset(new CloudCacheWrapper({{"data", share}, {"here", dir.file("here")}}, "cloudCache.db", false));
    auto entry = [](const char* name) {
        return std::string("<obj class='DirEntry'><att id='name'><val>") + name +
               "</val></att><att id='isIncluded'><val>true</val></att><att id='children'/></obj>";
    };
    DataSet include = DataSet::fromXML(
        "<obj class='DirEntry'><att id='name'><val>root</val></att><att id='isIncluded'><val>false</val></att>"
        "<att id='children'><list>" +
        entry("data") + entry("nocache") + entry("here") + entry("usb") + "</list></att></obj>");
    CloudTransaction t(shares, SharePathMap{}, caches->getCloudCacheMap(), include, leaf(false), nullptr, false);
    ASSERT_EQ(rename(share.c_str(), dir.file("unplugged").c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("nocache").c_str()), 0);

    EXPECT_EQ(t.leaveOutSharesAway(), (std::vector<std::string>{"data", "nocache", "usb"}));
    EXPECT_EQ(t.getCloudCacheMap().count("data"), 0u);
    EXPECT_EQ(t.getCloudCacheMap().count("here"), 1u);
    EXPECT_NE(t.getLocalFSByCloudName("here"), nullptr);
    EXPECT_EQ(t.whyNeededSharesLeftOut(false),
              "The share data is not on this device; The share nocache is not on this device; "
              "The share usb is not on this device");
}

TEST(CalcMD5MetaDataTest, ValuesOnly) {
    std::string a = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=100\nType=file\n";
    std::string b = "U=0\nG=0\nS=33188\nZ=5\nW=100\nT=file\n";
    EXPECT_EQ(CloudTransaction::CalcMD5MetaData(a), CloudTransaction::CalcMD5MetaData(b));
    std::string c = "Uid=0\nGid=0\nStMode=33188\nSize=5\nWriteTime=101\nType=file\n";
    EXPECT_NE(CloudTransaction::CalcMD5MetaData(a), CloudTransaction::CalcMD5MetaData(c));
    // The values concatenated: "0" "0" "33188" "5" "100" "file".
    EXPECT_EQ(CloudTransaction::CalcMD5MetaData(a),
              cloudtest::runCommand("printf '00331885100file' | md5sum | cut -c1-32"));
    EXPECT_THROW(CloudTransaction::CalcMD5MetaData("Uid=\n"), Exception);
    // Runs of "=" and empty lines separate nothing; a third piece is no value.
    EXPECT_EQ(CloudTransaction::CalcMD5MetaData("\n==Uid==0=x\n\n\nGid=0\nStMode=33188\nSize=5\n"
                                                "WriteTime=100\nType=file"),
              CloudTransaction::CalcMD5MetaData(a));
    for (const char* bad : {"Uid", "Uid===", "===", "Uid=0\nGid\n"}) {
        EXPECT_THROW(CloudTransaction::CalcMD5MetaData(bad), Exception) << bad;
    }
}

}  // namespace
