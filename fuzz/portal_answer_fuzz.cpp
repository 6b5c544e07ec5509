// The portal's answers to the management requests, each through the
// handler that receives it on the device: the first byte picks the handler
// (the management link's login and attach, the folder creation, the folder
// attach and the encrypted folder attach), the second whether the answer is
// a success, the rest is the body. Any body ends in a result or a clean failure: no
// crash, no leak, and the settings stay readable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/NonPersistentDBEngine.h"
#include "fuzz/support/FuzzSupport.h"
#include "libaapi/AAPIRequest.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/BgTaskMgr.h"
#include "nas/ManagementSession.h"
#include "nas/portal/FolderKeys.h"
#include "nas/portal/FolderTaskers.h"
#include "nas/portal/ManagementModule.h"
#include "testsupport/BuildPaths.h"

namespace {

struct Device {
    Device() {
        db.reset(new DB());
        db->registerEngine("config",
                           std::unique_ptr<DBEngine>(new NonPersistentDBEngine(db.get(), "config")),
                           false);
        session.reset(newManagementSession(db.get()));
        module.reset(new ManagementModule(db.get(), nullptr, session.get(), "00:11:22:33:44:55",
                                          "NAS540", &loop));
        freshTasks();
    }
    ~Device() {
        tasks.reset();
        module.reset();
        session.reset();
        db.reset();
    }
    // Ended tasks stay listed for a day: a new registry now and then keeps
    // a long run's memory flat.
    void freshTasks() {
        tasks.reset();
        tasks.reset(new BgTaskMgr(db.get(), &loop));
    }

    ServiceDispatcher loop;
    std::unique_ptr<DB> db;
    std::unique_ptr<NASSession> session;
    std::unique_ptr<ManagementModule> module;
    std::unique_ptr<BgTaskMgr> tasks;
};

Device& device() {
    static Device* d = new Device;
    return *d;
}

const char kKeys[folderkeys::kKeySize * 2 + folderkeys::kSaltSize + 1] =
    "derived-key-of-thirty-two-bytes!folder-key-of-thirty-two-bytes!salt";

// A folder tasker ends itself after the reply it handles.
void deliver(FolderTasker* tasker, const AAPIResponse& response, const std::string& body) {
    tasker->rcvResponse(nullptr, response, body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setDebugLevel(0);
    fuzz::useDaemonSchema(buildpaths::data());
    device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned runs = 0;
    if (size < 2) return 0;
    Device& d = device();
    if (++runs % 1000 == 0) d.freshTasks();
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    static const eAAPIRc kCodes[4] = {AAPI_RC_ERROR, AAPI_RC_OK, AAPI_RC_NOT_FOUND,
                                      AAPI_RC_NOT_LOGGED_IN};
    AAPIResponse response(kCodes[data[1] & 3]);
    const char* derived = kKeys;
    const char* folderKey = kKeys + folderkeys::kKeySize;
    const char* salt = kKeys + 2 * folderkeys::kKeySize;
    try {
        switch (data[0] % 5) {
            case 0: ManagementModule::LoginAAPICback(d.module.get()).rcvResponse(nullptr, response, body); break;
            case 1:
                ManagementModule::AttachAAPICback(d.db.get(), d.module.get())
                    .rcvResponse(nullptr, response, body);
                break;
            case 2:
                deliver(new CreateFolderTasker(d.module.get(), (data[1] & 4) != 0, derived,
                                               folderKey, salt),
                        response, body);
                break;
            case 3: deliver(new AttachFolderTasker(d.module.get()), response, body); break;
            default:
                deliver(new AttachEncryptedFolderTasker(d.module.get(), derived, folderKey, salt),
                        response, body);
                break;
        }
    } catch (const Exception& e) {
        FUZZ_CHECK(false, "a handler let an exception out: " + e.details());
    }
    try {
        d.db->get("/config/services", nullptr, false);
        d.db->get("/status/services", nullptr, false);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, "the settings no longer read: " + e.details());
    }
    return 0;
}
