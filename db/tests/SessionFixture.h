#pragma once

// A database for the session and command tests, on the session schema with
// an in-memory "config" engine.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/DB.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "db/tests/DBTestSchema.h"
#include "db/tests/SessionSchema.h"

namespace sessiontest {

class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() : schemaDir(sessionSchema()), db(new DB()) {
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
    }

    // A session of the daemon's own kind: read and write, source "Local".
    std::unique_ptr<NASSession> adminSession(const std::string& user = "admin") {
        return session(0, "Local", user);
    }
    std::unique_ptr<NASSession> session(tUserPermission permission, const std::string& source,
                                        const std::string& user = "admin") {
        return std::unique_ptr<NASSession>(
            NASSession::generateSession(db.get(), user, permission, source, ""));
    }

    dbtest::SchemaDir schemaDir;
    std::unique_ptr<DB> db;
};

}  // namespace sessiontest
