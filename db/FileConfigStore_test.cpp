#include "db/FileConfigStore.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/PersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/DBTestStore.h"

using dbtest::SchemaDir;
using dbtest::TempStore;

TEST(FileConfigStoreTest, PackedTextUnpacksToItself) {
    for (const std::string& text : {std::string(), std::string("<db/>"), std::string(100000, 'x')}) {
        std::string packed, plain = "stale";
        ASSERT_TRUE(FileConfigStore::pack(text, packed));
        ASSERT_TRUE(FileConfigStore::unpack(packed, plain));
        EXPECT_EQ(plain, text);
    }
    std::string packed, plain = "kept";
    ASSERT_TRUE(FileConfigStore::pack("<db>some configuration</db>", packed));
    for (std::string bad : {packed.substr(0, packed.size() - 3), std::string("plain text"), std::string()}) {
        EXPECT_FALSE(FileConfigStore::unpack(bad, plain));
        EXPECT_EQ(plain, "kept");
    }
}

TEST(FileConfigStoreTest, WorkingCopyLifecycle) {
    TempStore store;
    std::string path = store.loadSettings();
    EXPECT_EQ(path, store.workingCopy());
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing stored yet

    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>one</db>"));
    EXPECT_TRUE(store.closeStore(true));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(store.storedText(), "<db>one</db>");

    EXPECT_EQ(store.loadSettings(), path);
    std::string text;
    ASSERT_TRUE(AtomicFile::read(path, text));
    EXPECT_EQ(text, "<db>one</db>");
    EXPECT_TRUE(store.doneLoading());
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A write that failed keeps the stored configuration.
    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>two</db>"));
    EXPECT_FALSE(store.closeStore(false));
    EXPECT_EQ(store.storedText(), "<db>one</db>");

    store.deleteSettings();
    EXPECT_EQ(store.storedText(), "");
}

TEST(FileConfigStoreTest, FailedStoreKeepsTheLastGoodImage) {
    TempStore store;
    ASSERT_TRUE(AtomicFile::write(store.prepareStore(), "<db>good</db>"));
    ASSERT_TRUE(store.closeStore(true));
    // The working copy vanished before it could be packed.
    store.prepareStore();
    EXPECT_FALSE(store.closeStore(true));
    EXPECT_EQ(store.storedText(), "<db>good</db>");
}

TEST(FileConfigStoreTest, UnreadableImageGivesNoWorkingCopy) {
    TempStore store;
    ASSERT_TRUE(AtomicFile::write(store.image(), "not gzip"));
    ASSERT_TRUE(AtomicFile::write(store.workingCopy(), "stale copy"));
    std::string path = store.loadSettings();
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // What couldn't be read is kept, not overwritten by the defaults.
    EXPECT_NE(access(store.image().c_str(), F_OK), 0);
    std::string kept;
    ASSERT_TRUE(AtomicFile::read(store.unusableImage(), kept));
    EXPECT_EQ(kept, "not gzip");
}

TEST(FileConfigStoreTest, FirstStartKeepsNothingAside) {
    TempStore store;
    store.loadSettings();
    EXPECT_NE(access(store.unusableImage().c_str(), F_OK), 0);
}

namespace {

std::string hostValue(int run, int n) {
    return "r" + StringUtils::i2s(run) + "_" + StringUtils::i2s(n);
}

// The child: commits host values in a loop and reports each commit.
[[noreturn]] void commitForever(const std::string& storeDir, const std::string& workDir, int run, int fd) {
    DB db;
    FileConfigStore store(storeDir, workDir);
    db.initPersistent(1, &store);
    for (int n = 1; n < 100000; ++n) {
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.set("/config/services/host", DataSet(hostValue(run, n).c_str()), txn.get(), true);
        db.set("/config/backup/limit", DataSet(n % 100), txn.get(), true);
        if (!db.commit(txn)) _exit(2);
        if (write(fd, &n, sizeof n) != sizeof n) _exit(3);
    }
    _exit(0);
}

}  // namespace

TEST(ConfigCrashTest, KilledWriterAlwaysLeavesACommittedConfiguration) {
    SchemaDir schemaDir;
    TempStore dirs;
    DB db;
    std::mt19937 random(12345);
    std::string previous;  // the host value known to be stored
    int previousLimit = -1;
    for (int run = 0; run < 30; ++run) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            commitForever(dirs.storeDir, dirs.workDir, run, fds[1]);
        }
        close(fds[1]);
        int target = 1 + static_cast<int>(random() % 8), reported = 0, n = 0;
        while (reported < target && read(fds[0], &n, sizeof n) == sizeof n) reported = n;
        // Lands the kill at a different point of the next commit each time.
        volatile unsigned spin = 0;
        for (unsigned i = random() % 400000; i > 0; --i) spin = spin + 1;
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        while (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early, status " << status;

        // Refuse, rather than reset, whatever is stored: it must be whole.
        FileConfigStore store(dirs.storeDir, dirs.workDir);
        PersistentDBEngine engine(&db, "config", store.loadSettings(), 1, nullptr, false);
        store.doneLoading();
        DataSet host = engine.get().get("services/host");
        std::string value = host == DataSet::NullDataSet ? "" : host.value();
        std::vector<std::string> allowed{hostValue(run, reported), hostValue(run, reported + 1)};
        if (reported == 0) allowed.push_back(previous);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), value), allowed.end())
            << "run " << run << " reported " << reported << " found '" << value << "'";
        // Both values of one commit travel together.
        if (!value.empty() && value != previous) {
            int n2 = std::stoi(value.substr(value.find('_') + 1));
            EXPECT_EQ(engine.get().get("backup/limit").intValue(), n2 % 100);
        } else if (previousLimit >= 0) {
            EXPECT_EQ(engine.get().get("backup/limit").intValue(), previousLimit);
        }
        previous = value;
        DataSet limit = engine.get().get("backup/limit");
        previousLimit = limit == DataSet::NullDataSet ? -1 : limit.intValue();
    }
}
