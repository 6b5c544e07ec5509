#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "db/DataSet.h"

class AAPIBufferedResponseChannel;
class CommandListener;
class DB;
class ZYTPConnector;

// The device's own management requests to the portal: a POST whose body is
// the compact XML of a "user-defined" command object. Main thread only.

// Sends command name with params (null: none) to uri through conn. False
// when there is no connector or its API engine refused to start the
// request: the channel then hears nothing, and the caller must answer for it.
bool postPortalCommand(ZYTPConnector* conn, const std::string& uri, const char* name,
                       DataSet params, AAPIBufferedResponseChannel* channel);

// "/devices/" and the device name of "/config/services/"; throws Exception
// "The device has no name yet" when the device was never attached.
std::string deviceUri(DB* db);

// The text of a reply's "msg": "unknown problem" when it is null; the data
// model's NoSuchAttributeEx when the reply has no "msg" at all.
std::string replyMessage(const DataSet& reply);

// Registers listener for the write commands methods of classId; the ones
// registered. A schema without the class or a method is logged and the
// daemon goes on without those commands.
std::vector<std::string> registerCommands(DB* db, const char* classId,
                                          std::initializer_list<const char*> methods,
                                          CommandListener* listener);
