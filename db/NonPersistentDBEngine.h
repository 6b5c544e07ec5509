#pragma once

#include "db/DBEngine.h"

// Volatile state kept in memory ("status"). Main thread only.
class NonPersistentDBEngine : public DBEngine {
public:
    // The tree starts as the default object of the engine field's class.
    NonPersistentDBEngine(DB* db, const std::string& name);

    DataSet get(std::vector<std::string>& path) override;
    // An empty path makes the engine share value's tree; nothing is copied.
    DataSet set(std::vector<std::string>& path, DataSet value) override;
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override;
    DataSet remove(std::vector<std::string>& path) override;
    void flush() override {}
    bool keepsElements() const override { return true; }

private:
    DataSet mData;
};
