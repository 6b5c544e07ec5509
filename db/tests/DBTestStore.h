#pragma once

// A configuration store in a temporary directory, and a recorder of the
// database's events, for the persistence tests.

#include <string>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "db/FileConfigStore.h"
#include "db/GenericLogger.h"
#include "testsupport/TempDir.h"

namespace dbtest {

// The store's and the working copy's temporary directories.
class TempDirs {
private:
    TempDir mStore{"dbstore"};
    TempDir mWork{"dbwork"};

public:
    const std::string storeDir = mStore.path();
    const std::string workDir = mWork.path();
};

// A FileConfigStore over its own temporary directories that counts writes.
class TempStore : private TempDirs, public FileConfigStore {
public:
    TempStore() : FileConfigStore(storeDir, workDir) {}
    using TempDirs::storeDir;
    using TempDirs::workDir;

    bool closeStore(bool ok) override {
        ++stores;
        return FileConfigStore::closeStore(ok);
    }

    // The stored configuration as text; empty when there is none.
    std::string storedText() const {
        std::string packed, plain;
        if (!AtomicFile::read(image(), packed) || !GzipString::unpack(packed, plain)) return "";
        return plain;
    }
    // Stores text as the configuration.
    void store(const std::string& text) {
        std::string packed;
        GzipString::pack(text, packed);
        AtomicFile::write(image(), packed);
    }

    int stores = 0;
};

// Receives the database's events.
class EventLog : public GenericLogger {
public:
    void Log(int code, const std::string&, const std::string& params) override {
        events.push_back(std::make_pair(code, params));
    }
    int count(int code) const {
        int n = 0;
        for (const auto& e : events) n += e.first == code;
        return n;
    }
    std::vector<std::pair<int, std::string>> events;
};

}  // namespace dbtest
