#pragma once

// The portal's own user refusing a device while the program runs: a file
// "device.<NAME>" in the state folder holding "drop" removes the device and
// its folder (its next login is refused "No such device"), and one holding
// "new-secret" gives it a new shared secret (its next login with the old one
// is refused "Invalid shared secret"). The file is removed once taken, and
// the device's open connections are ended, as a portal ends the sessions of
// a device it no longer takes, so that the device logs in again and meets
// the refusal.
//
// Thread safety: the folder is looked at by a thread of its own; note and
// stop may be called from any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testportal/DeviceAccounts.h"

namespace testportal {

class DeviceRefusals {
public:
    // changed runs (on the watching thread) after a device was refused, to
    // keep the devices across restarts.
    DeviceRefusals(const std::string& dir, DeviceAccounts& accounts, std::function<void()> changed);
    ~DeviceRefusals();
    DeviceRefusals(const DeviceRefusals&) = delete;
    DeviceRefusals& operator=(const DeviceRefusals&) = delete;

    // The device logged in, or opened a backup session, on connection.
    void note(const std::string& device, const std::shared_ptr<PortalConnection>& connection);
    // Takes the files waiting now; the number of devices refused.
    int takeFiles();
    // Looks at the folder no more (the destructor's first step).
    void stop();

private:
    void watch();
    // Ends the connections noted for device.
    void endConnections(const std::string& device);

    const std::string mDir;
    DeviceAccounts& mAccounts;
    std::function<void()> mChanged;
    std::mutex mLock;
    std::condition_variable mWake;
    bool mStop = false;
    std::map<std::string, std::vector<std::weak_ptr<PortalConnection>>> mConnections;
    std::thread mThread;  // last: it starts once the rest is made
};

}  // namespace testportal
