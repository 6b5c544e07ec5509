#include "db/RefHandler.h"

// Reference bookkeeping is still to come (see the class comment).

void RefHandler::handleCommit(DBTransaction*) {}

std::string RefHandler::validateRefString(const std::string&, const std::string& ref,
                                          DBTransaction*) {
    return ref;
}
