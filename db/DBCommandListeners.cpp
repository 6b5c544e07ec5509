// The database's registry of command listeners and the lookup that runs a
// command on an object.

#include "db/CommandListenerRegistry.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/Field.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/Type.h"

void DB::registerCommandListener(const std::string& classId, const std::string& method,
                                 CommandListener* listener, eCmdPermType permission,
                                 const std::string& prefix) {
    // Both schema lookups come before the add, so an exception from either leaves the registry as
    // it was.
    SchemaClass* cls = mSchema->getClass(classId);
    cls->getMethod(method);
    mCommandListeners.add(CommandListenerRegistry::makeKey(classId, method, prefix), listener,
                          permission);
}

void DB::unregisterCommandListener(const std::string& classId, const std::string& method,
                                   const std::string& prefix) {
    mCommandListeners.remove(CommandListenerRegistry::makeKey(classId, method, prefix));
}

// Takes the class from the schema field and not from the stored object. For status at
// /config/services that class is Services, and the key combines Services, status and the path.
void DB::getExecParams(const std::string& path, const std::string& method, DataSet* params,
                       eCmdPermType& permission, CommandListener*& listener,
                       std::string& classId, DataSet& object) {
    bool isArrayElement = false;
    Field* field = getFieldFromPath(path, isArrayElement);
    const Type& type = field->getType();
    // A list as a whole takes no commands, only its elements do: /config/shares is refused,
    // /config/shares/films passes.
    if (!type.isClass() || (type.isArray() && !isArrayElement))
        throw DBException("Can't execute command " + method + " on path " + path);
    // Looked up under the class the field declares, also for an object of
    // a derived class.
    SchemaClass* cls = type.getClass(nullptr);
    // Done before the listener lookup, so the parameters are checked even where no listener is
    // registered.
    cls->validate(method.c_str(), params);
    std::string key = CommandListenerRegistry::makeKey(cls->getId(), method, path);
    const cmdAndPermission* found = mCommandListeners.find(key);
    if (!found) throw DBException("No command listener is registered on " + key);
    // The outputs are filled from here on, so a failed lookup leaves the caller's values
    // untouched.
    permission = found->permission;
    listener = found->listener;
    classId = cls->getId();
    // With a null transaction the listener sees the stored object without a session's pending
    // changes.
    object = get(path, nullptr, true);
}

DataSet DB::executeCommand(const std::string& path, const std::string& method, DataSet* params,
                           const std::string& user) {
    eCmdPermType permission = CMD_PERM_WRITE;
    CommandListener* listener = nullptr;
    std::string classId;
    DataSet object;
    getExecParams(path, method, params, permission, listener, classId, object);
    mCurrentOp.set("executing ", method);
    // object is a local, so the listener may use the pointer only during this call.
    DataSet result = listener->execute(classId, method, path, &object, params, user);
    mCurrentOp.clear();
    return result;
}
