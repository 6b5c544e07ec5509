/*
 * Builds a session whose source text is looked up in the database's own schema.
 */
#include "nas/ManagementSession.h"

#include <string>

#include "db/DB.h"
#include "db/Enums.h"
#include "db/NASSession.h"

NASSession* newManagementSession(DB* db) {
    std::string source;
    enumString(*db->getSchema(), "SessionSource", 0, source);
    return NASSession::generateSession(db, "", 0, source, "");
}
