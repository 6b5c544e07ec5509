#pragma once

#include <string>

class DBListener;
class DBTransaction;

// What the event log learns about storage volumes from the platform: which
// exist, where they are mounted, which one to take automatically. The event
// log owns the helper it is given. Main thread only.
class FSHelper {
public:
    virtual ~FSHelper() = default;

    // True, with the mount path in path, when the volume is known and usable.
    // txn is the open transaction, or null.
    virtual bool getVolumePath(const std::string& volume, std::string& path,
                               DBTransaction* txn) = 0;
    // The volume meant by "Automatic"; empty when there is none.
    virtual std::string getAutomaticVolume(DBTransaction* txn) = 0;
    // True when the volumes are known, so that an unknown name is a volume
    // that is not ready.
    virtual bool volumesReady() = 0;
    // The logging settings' listener, for having the settings applied again
    // when volumes come and go.
    virtual void registerListener(DBListener* /*listener*/) {}
};
