#pragma once

#include <string>

#include "db/DataSet.h"

class CmdResponseIface;
class OngoingCommandIface;

// The kind of access a command needs; sessions compare it with their
// permission. Any other value is a programming error.
enum eCmdPermType : int {
    CMD_PERM_READ = 1,
    CMD_PERM_WRITE = 2,
};

// What a module implements to serve the methods that the schema declares
// for a class; registered with the database for a class, a method and a
// path prefix. Main thread only.
class CommandListener {
public:
    virtual ~CommandListener() = default;

    // Runs method on the object at path. object holds its current data,
    // params is null when the command has no parameter.
    virtual DataSet execute(const std::string& classId, const std::string& method,
                            const std::string& path, DataSet* object, DataSet* params,
                            const std::string& user) = 0;

    // Either reports through response before returning and returns null, or
    // returns the running command, which reports exactly once later unless
    // it is aborted first. By default runs execute and reports its result.
    virtual OngoingCommandIface* executeOngoing(const std::string& classId,
                                                const std::string& method,
                                                const std::string& path, DataSet* object,
                                                DataSet* params, const std::string& user,
                                                CmdResponseIface* response);
};
