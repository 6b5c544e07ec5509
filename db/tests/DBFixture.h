#pragma once

// A database on the test schema, for the database's tests.

#include <memory>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"

namespace dbtest {

// A database on the test schema, with an in-memory "config" engine in
// place of the persistent one.
class DBFixture : public ::testing::Test {
protected:
    DBFixture() : db(new DB()) {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    SchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

}  // namespace dbtest
