#pragma once

#include <memory>

#include "nas/device/ActiveSessions.h"

class BgTaskMgr;
class DB;
class DNSObserver;
class DummyIPHelper;
class Logger;
class ManagementModule;
class NASSession;
class PlatStoreHelper;
class ServiceDispatcher;
class ServicesConf;
class StaticLogicalFileSystem;
class SyncModule;
class TimeObserver;

// The module container: creates the daemon's modules in a fixed order, wires
// them together, owns them and deletes them at shutdown; makes the
// management sessions; records tracked sessions under
// /status/activeSessions. One per process, made and deleted by main. Main
// thread only.
class NAS final : public ActiveSessions {
public:
    // The container, created on the first call.
    static NAS* instance();
    // Deletes the container (a normal shutdown).
    static void destroy();

    // Creates the configuration store, registers the device modules and
    // loads the configuration, which applies it to every module's listeners.
    void initModules();

    // A session with no user, read and write, source ordinal 0 and no
    // remote address; the caller owns it.
    NASSession* generateSession();

    bool requiresAuth() const { return mRequiresAuth; }
    ServiceDispatcher* getDispatcher() const { return mDispatcher; }
    DB* getDB() const { return mDB; }
    PlatStoreHelper* getStore() const { return mStore.get(); }
    ManagementModule* getManagementModule() const { return mManagementModule.get(); }
    StaticLogicalFileSystem* getStorageFolders() const { return mStorageFolders.get(); }
    SyncModule* getSyncModule() const { return mSyncModule.get(); }
    ServicesConf* getServicesConf() const { return mServicesConf.get(); }
    NASSession* getManagementSession() const { return mManagementSession.get(); }

    NAS(const NAS&) = delete;
    NAS& operator=(const NAS&) = delete;

private:
    NAS();
    ~NAS();
    void createModules();

    ServiceDispatcher* mDispatcher;  // not owned
    std::unique_ptr<PlatStoreHelper> mStore;
    Logger* mLogger;        // not owned
    BgTaskMgr* mBgTaskMgr;  // not owned
    const bool mRequiresAuth = false;
    // Live until the process ends: the loop keeps their addresses.
    DummyIPHelper* mIPHelper = nullptr;
    TimeObserver* mTimeObserver = nullptr;
    DNSObserver* mDNSObserver = nullptr;
    std::unique_ptr<ManagementModule> mManagementModule;
    std::unique_ptr<StaticLogicalFileSystem> mStorageFolders;
    std::unique_ptr<SyncModule> mSyncModule;
    std::unique_ptr<ServicesConf> mServicesConf;
    std::unique_ptr<NASSession> mManagementSession;
};
