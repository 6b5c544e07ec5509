#include "nas/device/NAS.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SocketTuning.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/NameResolver.h"
#include "libagent/ServiceHandler.h"
#include "libmodules/BgTaskMgr.h"
#include "libmodules/FSHelper.h"
#include "libmodules/LogEnums.h"
#include "libmodules/Logger.h"
#include "libmodules/TimeObserver.h"
#include "nas/ManagementSession.h"
#include "nas/backup/SyncModule.h"
#include "nas/portal/ManagementModule.h"
#include "nas/device/DeviceUtils.h"
#include "nas/device/PlatStoreHelper.h"
#include "nas/device/StoreAccess.h"
#include "nas/device/ProductProp.h"
#include "nas/device/ServicesConf.h"
#include "nas/device/StaticLogicalFileSystem.h"
#include "nas/device/Version.h"

namespace {

NAS* s_nas = nullptr;
// Live until the process ends, past the container: the event loop keeps
// their addresses.
DummyIPHelper* s_ipHelper = nullptr;
TimeObserver* s_timeObserver = nullptr;
DNSObserver* s_dnsObserver = nullptr;

// The most the kernel may give a TCP connection's send and receive buffers.
const int kTCPBufferSize = 0xfa000;

}  // namespace

NAS* NAS::instance() {
    if (!s_nas) s_nas = new NAS();
    return s_nas;
}

void NAS::destroy() {
    delete s_nas;
    s_nas = nullptr;
}

NAS::NAS() : ActiveSessions(DB::instance()) {
    TuneTCPBufferSize(kTCPBufferSize);
    mDispatcher = ServiceDispatcher::instance();
    mBgTaskMgr = BgTaskMgr::instance();
    ProductPropsInit();
    // The event log keeps its store in memory.
    mLogger = Logger::instance(LOG_SOURCE_LOCAL);
    mLogger->SetFSHelper(nullptr);
    if (!s_ipHelper) s_ipHelper = new DummyIPHelper(mDispatcher);
    if (!s_timeObserver) s_timeObserver = new TimeObserver(mDispatcher, nullptr);
    if (!s_dnsObserver) s_dnsObserver = new DNSObserver();
    mIPHelper = s_ipHelper;
    mTimeObserver = s_timeObserver;
    mDNSObserver = s_dnsObserver;
    createModules();
}

void NAS::createModules() {
    // A module that fails to come up is logged and left out; the daemon
    // runs without it.
    try {
        mStorageFolders.reset(new StaticLogicalFileSystem(mDB));
        mManagementSession.reset(generateSession());
        // Read here the first time: the parameter file and the interface.
        const tProductProp& props = GetProductProps();
        DlogFunc(DLOG_INFO, "Device model \"%s\", MAC address %s", props.modelName.c_str(),
                 props.macAddr[0].c_str());
        mManagementModule.reset(new ManagementModule(mDB, mIPHelper, mManagementSession.get(),
                                                     props.macAddr[0].c_str(), props.modelName.c_str(),
                                                     mDispatcher));
        // Its state files beside the stored configuration: the one folder of
        // the device's own that outlives a restart.
        const std::string stateDir = PlatStoreHelper::getPath("ZYLOR_DBDIR", "");
        mSyncModule.reset(new SyncModule(mDB, mManagementModule.get(), mStorageFolders.get(),
                                         stateDir.c_str(), StoreAccess::helperPath(), mDispatcher));
        mServicesConf.reset(new ServicesConf(mDB, mManagementModule.get(), mSyncModule.get(),
                                             mStorageFolders.get()));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s", e.details().c_str());
    }
}

NAS::~NAS() {
    setClosing();
    mManagementModule.reset();
    mSyncModule.reset();
    mServicesConf.reset();
    mStorageFolders.reset();
    mStore.reset();
    mManagementSession.reset();
}

void NAS::initModules() {
    mStore.reset(new PlatStoreHelper("db.xml"));
    DEVUTIL_init(mDB, mStore.get());
    mDB->initPersistent(getVersion(), mStore.get());
}

NASSession* NAS::generateSession() { return newManagementSession(mDB); }
