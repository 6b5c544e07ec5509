#pragma once

#include "db/DBEngine.h"

// The schema's default objects ("defaults"): /defaults/<class> is a new
// default object of that class, built on every read. Nothing is stored.
// Main thread only.
class DefaultsDBEngine : public DBEngine {
public:
    DefaultsDBEngine(DB* db, const std::string& name) : DBEngine(db, name) {}

    // Elements after the class name are ignored.
    DataSet get(std::vector<std::string>& path) override;
    DataSet set(std::vector<std::string>& path, DataSet value) override;
    DataSet add(std::vector<std::string>& path, DataSet value, int pos) override;
    DataSet remove(std::vector<std::string>& path) override;
    void flush() override {}
};
