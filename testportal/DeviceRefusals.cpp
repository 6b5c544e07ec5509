#include "testportal/DeviceRefusals.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

namespace testportal {

namespace {

const char kPrefix[] = "device.";

// The file's one word, "" while it is still being written.
std::string wordIn(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

}  // namespace

DeviceRefusals::DeviceRefusals(const std::string& dir, DeviceAccounts& accounts, std::function<void()> changed)
    : mDir(dir), mAccounts(accounts), mChanged(std::move(changed)), mThread([this] { watch(); }) {}

DeviceRefusals::~DeviceRefusals() { stop(); }

void DeviceRefusals::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
    }
    mWake.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

void DeviceRefusals::note(const std::string& device, const std::shared_ptr<PortalConnection>& connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::weak_ptr<PortalConnection>>& held = mConnections[device];
    // Those gone are let go, so a device that reconnects for weeks keeps a few.
    for (auto it = held.begin(); it != held.end();) {
        std::shared_ptr<PortalConnection> c = it->lock();
        if (!c || c->awaitClosed(0)) it = held.erase(it);
        else ++it;
    }
    held.push_back(connection);
}

void DeviceRefusals::watch() {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mStop) {
        lock.unlock();
        takeFiles();
        lock.lock();
        mWake.wait_for(lock, std::chrono::milliseconds(200), [this] { return mStop; });
    }
}

int DeviceRefusals::takeFiles() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(mDir.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, sizeof kPrefix - 1, kPrefix) == 0 && name.size() > sizeof kPrefix - 1)
                names.push_back(name);
        }
        closedir(dir);
    }
    int refused = 0;
    for (const std::string& name : names) {
        const std::string path = mDir + "/" + name;
        const std::string device = name.substr(sizeof kPrefix - 1);
        const std::string word = wordIn(path);
        if (word.empty()) continue;
        bool done = false;
        if (word == "drop") done = mAccounts.dropDevice(device);
        else if (word == "new-secret") done = mAccounts.renewSecret(device);
        else std::cerr << "zylor-testportal: " << path << " holds \"" << word << "\", not drop or new-secret\n";
        if (!done && (word == "drop" || word == "new-secret"))
            std::cerr << "zylor-testportal: " << path << ": no device " << device << "\n";
        unlink(path.c_str());
        if (!done) continue;
        ++refused;
        if (mChanged) mChanged();
        endConnections(device);
    }
    return refused;
}

void DeviceRefusals::endConnections(const std::string& device) {
    std::vector<std::weak_ptr<PortalConnection>> held;
    {
        std::lock_guard<std::mutex> lock(mLock);
        held.swap(mConnections[device]);
    }
    for (const std::weak_ptr<PortalConnection>& weak : held)
        if (std::shared_ptr<PortalConnection> c = weak.lock()) c->close();
}

}  // namespace testportal
