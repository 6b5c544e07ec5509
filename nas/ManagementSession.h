#pragma once

class DB;
class NASSession;

// The session a management client of the device gets (the shared session of
// the local API, each command-line client's): no user name, read and
// write, the first source of the schema's "SessionSource". The caller owns
// it. Main thread only.
NASSession* newManagementSession(DB* db);
