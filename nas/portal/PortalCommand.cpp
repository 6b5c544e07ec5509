/*
 * Helpers for features that exchange commands with the portal: they build and post a command, form
 * the device's URI, read the message out of a reply and register command handlers. Missing data is
 * handled differently in each, by a false result, an exception or a default text.
 */
#include "nas/portal/PortalCommand.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "nas/portal/ZYTPConnector.h"

bool postPortalCommand(ZYTPConnector* conn, const std::string& uri, const char* name,
                       DataSet params, AAPIBufferedResponseChannel* channel) {
    if (!conn) return false;
    DataSet command = NASSession::generateCmdDS(name, params, NASSession::CMD_USER_DEFINED);
    // True means the connector returned a request; the outcome arrives through channel.
    return conn->sendZytpRequest(AAPI_POST, uri, DataSet::toXML(command), channel) != nullptr;
}

std::string deviceUri(DB* db) {
    DataSet name = db->get("/config/services/deviceName", nullptr, false);
    if (name == DataSet::NullDataSet || name.value().empty())
        throw Exception("The device has no name yet");
    // A device named "nas1" gives "/devices/nas1".
    return "/devices/" + name.value();
}

std::string replyMessage(const DataSet& reply) {
    DataSet msg = reply.get("msg");
    return msg == DataSet::NullDataSet ? "unknown problem" : msg.value();
}

std::vector<std::string> registerCommands(DB* db, const char* classId,
                                          std::initializer_list<const char*> methods,
                                          CommandListener* listener) {
    std::vector<std::string> registered;
    for (const char* method : methods) {
        // The try sits inside the loop so one refused method doesn't stop the rest; the result
        // lists just those registered.
        try {
            db->registerCommandListener(classId, method, listener, CMD_PERM_WRITE, "");
            registered.push_back(method);
        } catch (const Exception& e) {
            DlogFunc(2, "Can't register the command %s of %s: %s", method, classId, e.what());
        }
    }
    return registered;
}
