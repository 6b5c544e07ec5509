#pragma once

// A configuration store in a temporary directory, and a recorder of the
// database's events, for the persistence tests.

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/GzipString.h"
#include "db/FileConfigStore.h"
#include "db/GenericLogger.h"

namespace dbtest {

// Temporary directories, removed with what they hold.
class TempDirs {
public:
    TempDirs() : storeDir(makeDir("store")), workDir(makeDir("work")) {}
    ~TempDirs() {
        for (const std::string& dir : {storeDir, workDir}) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) continue;
        }
    }
    TempDirs(const TempDirs&) = delete;
    TempDirs& operator=(const TempDirs&) = delete;

    const std::string storeDir;
    const std::string workDir;

private:
    static std::string makeDir(const char* what) {
        std::string pattern = std::string("/tmp/db") + what + "XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        return made ? made : "";
    }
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
