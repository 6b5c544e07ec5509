/*
 * Turns a plain execute into an ongoing request that is already over when the call returns.
 */
#include "db/CommandListener.h"

#include "db/CmdResponseIface.h"

OngoingCommandIface* CommandListener::executeOngoing(const std::string& classId,
                                                     const std::string& method,
                                                     const std::string& path, DataSet* object,
                                                     DataSet* params, const std::string& user,
                                                     CmdResponseIface* response) {
    // If execute throws, the exception reaches the caller and response is told nothing.
    DataSet result = execute(classId, method, path, object, params, user);
    response->cmdComplete(result);
    return nullptr;
}
