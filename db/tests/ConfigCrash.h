#pragma once

// The crash test of a configuration store: writers that commit in a loop
// are killed (SIGKILL) at random points of a commit, and every stored image
// must then hold a whole configuration that was committed. Runs on the test
// schema (SchemaDir), main thread only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBPersistenceHelper.h"
#include "db/PersistentDBEngine.h"
#include "testsupport/TempDir.h"

namespace dbtest {

// Makes the store under test; called in each writer and before each check
// (which refuses, rather than resets, what is stored).
typedef std::function<std::unique_ptr<DBPersistenceHelper>()> StoreMaker;

namespace crash {

inline std::string hostValue(int run, int n) { return "r" + StringUtils::i2s(run) + "_" + StringUtils::i2s(n); }

// The child: commits host values in a loop and reports each commit.
[[noreturn]] inline void commitForever(const StoreMaker& make, int run, int fd) {
    DB db;
    std::unique_ptr<DBPersistenceHelper> store = make();
    db.initPersistent(1, store.get());
    for (int n = 1; n < 100000; ++n) {
        std::unique_ptr<DBTransaction> txn = db.startTransaction("");
        db.set("/config/services/host", DataSet(hostValue(run, n).c_str()), txn.get(), true);
        db.set("/config/backup/limit", DataSet(n % 100), txn.get(), true);
        if (!db.commit(txn)) _exit(2);
        if (write(fd, &n, sizeof n) != sizeof n) _exit(3);
    }
    _exit(0);
}

inline std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> cursor(opendir(dir.c_str()), closedir);
    while (dirent* entry = cursor ? readdir(cursor.get()) : nullptr)
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    return names;
}

// The configuration of one stored image, unpacked into scratch.
inline std::unique_ptr<PersistentDBEngine> loadImage(DB& db, const std::string& image, const TempDir& scratch) {
    std::string packed, plain;
    EXPECT_TRUE(AtomicFile::read(image, packed)) << image;
    EXPECT_TRUE(GzipString::unpack(packed, plain)) << image;
    std::string file = scratch.write("image.xml", plain);
    return std::unique_ptr<PersistentDBEngine>(new PersistentDBEngine(&db, "config", file, 1, nullptr, false));
}

}  // namespace crash

// images: the stored images, all of which must hold what the store holds;
// dirs: the folders in which no half-written file may stay.
inline void killedWritersLeaveACommittedConfiguration(const StoreMaker& make,
                                                      const std::vector<std::string>& images,
                                                      const std::vector<std::string>& dirs, int runs) {
    using namespace crash;
    TempDir scratch("crashcheck");
    DB db;
    std::mt19937 random(12345);
    std::string previous;  // the host value known to be stored
    int previousLimit = -1;
    for (int run = 0; run < runs; ++run) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            commitForever(make, run, fds[1]);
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

        // Refuses, rather than resets, whatever is stored: it must be whole.
        std::unique_ptr<DBPersistenceHelper> store = make();
        // What the killed writer left half-written is gone.
        for (const std::string& dir : dirs)
            for (const std::string& name : namesIn(dir)) EXPECT_EQ(name.find(".new"), std::string::npos) << name;
        PersistentDBEngine engine(&db, "config", store->loadSettings(), 1, nullptr, false);
        store->doneLoading();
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
        // Every copy of the store holds a committed configuration too.
        for (const std::string& image : images) {
            if (reported == 0 && access(image.c_str(), F_OK) != 0) continue;
            std::unique_ptr<PersistentDBEngine> copy = loadImage(db, image, scratch);
            DataSet copyHost = copy->get().get("services/host");
            std::string copyValue = copyHost == DataSet::NullDataSet ? "" : copyHost.value();
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), copyValue), allowed.end())
                << image << ": run " << run << " reported " << reported << " found '" << copyValue << "'";
        }
        previous = value;
        DataSet limit = engine.get().get("backup/limit");
        previousLimit = limit == DataSet::NullDataSet ? -1 : limit.intValue();
    }
}

}  // namespace dbtest
