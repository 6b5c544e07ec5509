#pragma once

// The test portal's accounts and devices: answers the device's own
// management requests (attach, login, new backup session, and the
// cloud-folder requests) the way the portal does, checks that each carries
// exactly the parameters the portal expects, and records each one for the
// tests. For encrypted folders an oracle that knows the account's
// passphrase derives the key itself, unwraps the wrapped folder key and
// checks the check code, with OpenSSL called directly.
//
// Thread safety: every public operation may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testportal/TestPortal.h"

namespace testportal {

// A command object as the device posts it: its name and its scalar
// parameters (a null parameter is present with isNull set).
struct PortalCommand {
    struct Param {
        std::string text;
        bool isNull = false;
    };
    std::string uri;
    std::string name;
    std::map<std::string, Param> params;
    bool has(const std::string& p) const { return params.count(p) != 0; }
    std::string text(const std::string& p) const {
        auto it = params.find(p);
        return it == params.end() ? "" : it->second.text;
    }
};

// Parses the body of a device command; false with why set when it is not one.
bool parsePortalCommand(const std::string& uri, const std::string& xml, PortalCommand& out,
                        std::string& why);

// The portal's folder key check, written from the published algorithms:
// PBKDF2-HMAC-SHA1 (2 iterations, 32 bytes), RFC 3394 unwrap, HMAC-SHA1.
namespace keyoracle {
std::string derive(const std::string& passphrase, const std::string& salt);
// The folder key, or empty when the wrapped key does not unwrap.
std::string unwrap(const std::string& derived, const std::string& wrapped);
std::string checkCode(const std::string& derived, const std::string& folderKey);  // 40 hex digits
std::string base64(const std::string& bytes);
// Empty when text is not base64.
std::string unbase64(const std::string& text);
}  // namespace keyoracle

class DeviceAccounts {
public:
    struct Device {
        std::string name;
        std::string user;
        std::string sharedSecret;
        long long uid = 0;
        std::string mac;
    };
    struct Folder {
        int id = 0;
        int encryptionMode = 0;  // 0 none, 1 default, 2 passphrase
        std::string wrappedKey;   // base64, as the device sent it
        std::string salt;         // base64
        std::string checkCode;
    };

    // What the portal knows of a folder's backups: its latest snapshot, how
    // End Snapshot ended it, and when the latest run that completed ended.
    struct LastRun {
        bool any = false;        // the folder has a snapshot
        long long startedMs = 0;  // the snapshot's id: when it began
        long long endedMs = 0;    // 0: not ended (yet)
        std::string result;       // GenericRC value name, as End Snapshot sent it
        std::string message;
        long long completedEndedMs = 0;  // 0: no run completed
        long long files = 0;
        long long bytes = 0;
    };
    // Where a folder attach finds the folder's backups for the history it
    // answers with; without one the answer has no history.
    void setRunSource(std::function<LastRun(int folderId)> source);

    // Accounts the portal knows: user, password and the passphrase the
    // oracle uses for folders of mode 2.
    void addAccount(const std::string& user, const std::string& password,
                    const std::string& passphrase = "");
    // A handler for TestPortal::setAapiHandler; the accounts must outlive it.
    AapiHandler handler();
    AapiAnswer handle(const AapiRequest& request);

    // Every command received, in order.
    std::vector<PortalCommand> commands();
    // Requests that broke the portal's expectations.
    std::vector<std::string> violations();
    std::vector<Device> devices();
    // The folder of a device, when it has one.
    bool folder(const std::string& device, Folder& out);
    // Every device's folder is gone.
    void forgetFolders();
    // As a portal's own user would: the device and its folder are removed
    // (its login is then refused "No such device", and an attach makes a
    // new device), or the device is given a new shared secret (its login
    // with the old one is refused "Invalid shared secret"; an attach gives
    // the device back with its folder). False for a device it does not hold.
    bool dropDevice(const std::string& name);
    bool renewSecret(const std::string& name);
    // What the oracle found for the last encrypted create: empty when good.
    std::string lastKeyCheck();

    // The devices and their folders as text, and back, so that the program
    // keeps them across restarts. load is false on text save did not make.
    std::string save();
    bool load(const std::string& text);

private:
    // A device the account holds with the same MAC address is given back
    // (the newest, should there be more); any other attach makes a device.
    AapiAnswer attach(const std::string& user, const PortalCommand& c);
    AapiAnswer deviceAnswer(const Device& d);
    AapiAnswer login(Device& d, const PortalCommand& c);
    AapiAnswer createFolder(Device& d, const PortalCommand& c);
    AapiAnswer attachFolder(Device& d, const PortalCommand& c);
    AapiAnswer attachEncrypted(Device& d, const PortalCommand& c);
    void expectParams(const PortalCommand& c, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional);
    // The attach answer of folder f: its id and the device's backup history.
    AapiAnswer attached(const Folder& f);

    struct Account {
        std::string password;
        std::string passphrase;
    };
    std::mutex mLock;
    std::map<std::string, Account> mAccounts;
    std::map<std::string, Device> mDevices;
    std::map<std::string, Folder> mFolders;  // by device name
    std::vector<PortalCommand> mCommands;
    std::vector<std::string> mViolations;
    std::string mLastKeyCheck;
    std::function<LastRun(int)> mRunSource;
    int mNextDevice = 1;
    int mNextFolder = 100;
};

// The body of a failure answer: an "ErrorReport" with rc and msg.
std::string errorReport(int rc, const std::string& msg);

}  // namespace testportal
