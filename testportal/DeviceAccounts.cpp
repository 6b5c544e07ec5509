/*
 * Plays the portal's side of device management in memory. handle() takes one lock for the whole
 * request, parses the posted XML into a PortalCommand, records it and picks an answer method by
 * URI prefix and command name. A device attaches first to get its name and secret, then logs in,
 * creates its one folder and attaches to it; later steps look up what earlier ones put in the
 * device and folder maps. Breaches of protocol are collected as violations beside the answer, and
 * keyoracle recomputes the key data of encrypted folders. save() and load() carry devices, folders
 * and counters, but not accounts, across restarts.
 */
#include "testportal/DeviceAccounts.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace testportal {

namespace {

// The ampersand is handled per character in one pass, so an entity written for '<' is not escaped
// a second time: "a<b" becomes "a&lt;b". The apostrophe can stay as it is because attribute values
// here are put in double quotes.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// inner must be finished markup, and name goes in unescaped, so pass fixed names. att("rc",
// val("0")) gives <att id="rc"><val>0</val></att>.
std::string att(const std::string& name, const std::string& inner) {
    return "<att id=\"" + name + "\">" + inner + "</att>";
}
// Plain text is escaped here, at the innermost level; escaping in att or obj as well would destroy
// the nested tags.
std::string val(const std::string& text) { return "<val>" + xmlEscape(text) + "</val>"; }
std::string obj(const std::string& inner) { return "<obj>" + inner + "</obj>"; }

// A time of the store (milliseconds since the epoch) as the portal's GMT text.
std::string gmtText(long long ms) {
    // The division drops the milliseconds: 1700000000999 becomes 1700000000, which prints as
    // 2023-11-14T22:13:20.
    time_t when = static_cast<time_t>(ms / 1000);
    struct tm t;
    // The reentrant form fills the local struct, so threads do not share gmtime's static buffer.
    gmtime_r(&when, &t);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The result End Snapshot sent, where the history's schema knows it.
std::string knownResult(const std::string& rc) {
    // The comparison is exact and case-sensitive; a result outside these four, an empty one
    // included, is reported as Failed.
    for (const char* known : {"OK", "Failed", "TransientError", "CompletedWithSkippedFiles"})
        if (rc == known) return rc;
    return "Failed";
}

// A refusal inside the folder protocol also goes out through here: HTTP 200 with a nonzero rc in
// the body. Failures of the request itself use errorReport with a 4xx or 5xx code.
AapiAnswer ok(const std::string& body) { return AapiAnswer::respond(200, body); }

// Every account's quota, in bytes.
const char kAccountQuota[] = "107374182400";

// The position is the encryptionMode number that createFolder tests, save() writes and
// attachFolder sends, so reordering these names would change the meaning of saved folders.
const char* kModeNames[] = {"None", "Default", "Passphrase"};

// Turns "Passphrase" into 2, for example. An unknown name gives -1, which the caller must refuse
// before storing the folder.
int modeOrdinal(const std::string& name) {
    for (int i = 0; i < 3; ++i)
        if (name == kModeNames[i]) return i;
    return -1;
}

}  // namespace

// The class attribute is written by hand because obj() makes none. msg passes through val(), so
// markup characters quoted from a bad request cannot break the answer.
std::string errorReport(int rc, const std::string& msg) {
    return "<obj class=\"ErrorReport\">" + att("rc", val(std::to_string(rc))) +
           att("msg", val(msg)) + "</obj>";
}

bool parsePortalCommand(const std::string& uri, const std::string& xml, PortalCommand& out,
                        std::string& why) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    if (doc.Error()) {
        why = std::string("body is not XML: ") + doc.ErrorDesc();
        return false;
    }
    TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "obj") {
        why = "body is not an object";
        return false;
    }
    // Clears what an earlier parse left in out. The failures above leave out untouched, while
    // those below may leave it partly filled, so use it only after true.
    out = PortalCommand();
    out.uri = uri;
    std::string type;
    for (TiXmlElement* a = root->FirstChildElement(); a; a = a->NextSiblingElement()) {
        const char* id = a->Attribute("id");
        // The null test on id must come before the string is built from it below.
        if (std::string(a->Value()) != "att" || !id) {
            why = "command object holds something but attributes";
            return false;
        }
        TiXmlElement* v = a->FirstChildElement();
        std::string name = id;
        if (name == "type" || name == "name") {
            // GetText gives null for an element without text, so a missing value and an empty one
            // both become "". They are then refused by the type and name checks after the loop.
            std::string text = v && v->GetText() ? v->GetText() : "";
            (name == "type" ? type : out.name) = text;
        } else if (name == "param") {
            if (!v || std::string(v->Value()) != "obj") {
                why = "param is not an object";
                return false;
            }
            for (TiXmlElement* p = v->FirstChildElement(); p; p = p->NextSiblingElement()) {
                // Three shapes are told apart: no child element is a null parameter, <val> gives
                // its text, and another element is kept as its tag alone, so a <list> is stored as
                // "<list>". A null parameter still counts for has(), which is how <att
                // id="hostName"/> satisfies a required parameter.
                PortalCommand::Param param;
                TiXmlElement* pv = p->FirstChildElement();
                if (!pv) param.isNull = true;
                else if (std::string(pv->Value()) == "val") param.text = pv->GetText() ? pv->GetText() : "";
                else param.text = "<" + std::string(pv->Value()) + ">";
                // A repeated id overwrites the earlier one, and a parameter without an id is filed
                // under the empty name, where expectParams reports it as unexpected.
                out.params[p->Attribute("id") ? p->Attribute("id") : ""] = param;
            }
        } else {
            why = "unexpected attribute " + name;
            return false;
        }
    }
    // Checked after the loop because the attributes may come in any order.
    if (type != "user-defined") {
        why = "command type is \"" + type + "\"";
        return false;
    }
    if (out.name.empty()) {
        why = "command without a name";
        return false;
    }
    return true;
}

// ---- The oracle ----

namespace keyoracle {

// salt is the raw bytes, not their base64 form. The result is 32 binary bytes that serve both as
// the unwrapping key and as the HMAC key of the check code.
std::string derive(const std::string& passphrase, const std::string& salt) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), 2, sizeof(key), key);
    // The explicit length keeps zero bytes inside the key; a string built from the pointer alone
    // would stop at the first.
    return std::string(reinterpret_cast<char*>(key), sizeof(key));
}

std::string unwrap(const std::string& derived, const std::string& wrapped) {
    // The wrap format adds an 8-byte integrity block, so a 32-byte folder key arrives as 40 bytes.
    // Malformed input ends here, before OpenSSL reads 32 key bytes from derived.
    if (derived.size() != 32 || wrapped.size() != 40) return "";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses wrap ciphers in this interface unless the flag is set before the init call.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    unsigned char out[48];
    int n = 0, tail = 0;
    // The chain stops at the first failing call. The null IV selects the standard's default
    // integrity value, and a wrong key shows up as a failed call rather than as wrong bytes.
    bool good = EVP_DecryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr,
                                   reinterpret_cast<const unsigned char*>(derived.data()),
                                   nullptr) == 1 &&
                EVP_DecryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(wrapped.data()),
                                  static_cast<int>(wrapped.size())) == 1 &&
                EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
    // Freed ahead of the test, so the failing path releases the context too.
    EVP_CIPHER_CTX_free(ctx);
    if (!good || n + tail != 32) return "";
    return std::string(reinterpret_cast<char*>(out), 32);
}

// HMAC-SHA1 keyed with the derived key over the unwrapped folder key. A match shows that the
// sender holds both, without either being sent in the clear.
std::string checkCode(const std::string& derived, const std::string& folderKey) {
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), derived.data(), static_cast<int>(derived.size()),
         reinterpret_cast<const unsigned char*>(folderKey.data()), folderKey.size(), mac, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0x3f becomes "3f". The digits are lower case, and createFolder
        // compares them exactly.
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

std::string base64(const std::string& bytes) {
    // The extra byte is for the terminating zero EVP_EncodeBlock writes. For 4 bytes the buffer is
    // 4 * (6 / 3) + 1 = 9, the call returns 8, and the resize drops the terminator.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    // Rejecting empty text also guarantees at least four characters, which the step back of two
    // from the end below relies on.
    if (text.empty() || text.size() % 4 != 0) return "";
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes. "0m1BbA==" yields 6, and taking off
    // its two '=' leaves the 4 real bytes.
    size_t pad = std::count(text.end() - 2, text.end(), '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace keyoracle

// ---- Accounts and devices ----

void DeviceAccounts::addAccount(const std::string& user, const std::string& password,
                                const std::string& passphrase) {
    std::lock_guard<std::mutex> lock(mLock);
    // Adding a known user again replaces both password and passphrase; devices already attached
    // stay.
    mAccounts[user] = Account{password, passphrase};
}

AapiHandler DeviceAccounts::handler() {
    return [this](const AapiRequest& r) { return handle(r); };
}

std::vector<PortalCommand> DeviceAccounts::commands() {
    // Returns a copy made under the lock, so the caller can walk it while further requests are
    // recorded.
    std::lock_guard<std::mutex> lock(mLock);
    return mCommands;
}

std::vector<std::string> DeviceAccounts::violations() {
    std::lock_guard<std::mutex> lock(mLock);
    return mViolations;
}

std::vector<DeviceAccounts::Device> DeviceAccounts::devices() {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<Device> out;
    // The order is that of the map, by name as text, so "device10" comes before "device2".
    for (const auto& d : mDevices) out.push_back(d.second);
    return out;
}

bool DeviceAccounts::folder(const std::string& device, Folder& out) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mFolders.find(device);
    // out keeps its former content when the device has no folder.
    if (it == mFolders.end()) return false;
    out = it->second;
    return true;
}

void DeviceAccounts::forgetFolders() {
    std::lock_guard<std::mutex> lock(mLock);
    // mNextFolder is left alone, so a folder created afterwards gets a new id rather than one
    // given out before.
    mFolders.clear();
}

bool DeviceAccounts::dropDevice(const std::string& name) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mDevices.erase(name)) return false;
    // Folders are keyed by device name and nothing else ties them to the device, so the entry has
    // to be removed here or save() would keep writing it.
    mFolders.erase(name);
    return true;
}

bool DeviceAccounts::renewSecret(const std::string& name) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mDevices.find(name);
    if (it == mDevices.end()) return false;
    // Numbered apart from every secret an attach issues.
    it->second.sharedSecret = "renewed-" + std::to_string(mNextDevice++) + "-xyzzy";
    return true;
}

std::string DeviceAccounts::lastKeyCheck() {
    std::lock_guard<std::mutex> lock(mLock);
    return mLastKeyCheck;
}

namespace {

// One field of a saved line: tabs, newlines and '%' as %XX.
std::string field(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        // The percent sign has to be escaped with the separators, or a literal "%09" in a name
        // would come back as a tab. A real tab is written as "%09".
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            out += '%';
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Inverse of field(). On false, out may hold the part decoded so far, so the caller must drop it.
bool unfield(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits are checked before stoi, which would throw on "zz" and accept a sign or a
        // space. In "de%4" the '%' is at 2 and the size is 4, so the cut escape is caught by the
        // length test.
        if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

bool number(const std::string& s, long long& out) {
    // Eighteen digits fit in a long long, so stoll cannot throw. Signs and spaces are refused
    // because save() does not write them.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(s);
    return true;
}

}  // namespace

std::string DeviceAccounts::save() {
    std::lock_guard<std::mutex> lock(mLock);
    // The counters are saved so that numbers already given out are not used again after a restart.
    // Both maps are sorted, so equal state gives equal text.
    std::string out = "next\t" + std::to_string(mNextDevice) + "\t" + std::to_string(mNextFolder) + "\n";
    for (const auto& entry : mDevices) {
        const Device& d = entry.second;
        // Free text goes through field(); numbers contain neither separators nor '%' and are
        // written directly. The order here must match the field positions load() reads.
        out += "device\t" + field(d.name) + "\t" + field(d.user) + "\t" + field(d.sharedSecret) + "\t" +
               std::to_string(d.uid) + "\t" + field(d.mac) + "\n";
    }
    for (const auto& entry : mFolders) {
        const Folder& f = entry.second;
        out += "folder\t" + field(entry.first) + "\t" + std::to_string(f.id) + "\t" +
               std::to_string(f.encryptionMode) + "\t" + field(f.wrappedKey) + "\t" + field(f.salt) +
               "\t" + field(f.checkCode) + "\n";
    }
    return out;
}

bool DeviceAccounts::load(const std::string& text) {
    // Everything is read into locals first and stored at the end, so refused text leaves the
    // present state as it was. Empty text is valid and resets devices, folders and counters to
    // their starting values; accounts and recorded commands are not touched.
    std::map<std::string, Device> devices;
    std::map<std::string, Folder> folders;
    long long nextDevice = 1, nextFolder = 100;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;  // cut short
        std::vector<std::string> f;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Splits before unescaping, so that a "%09" inside a name does not become a separator. A
        // piece is pushed even when it is empty: the line of an unencrypted folder ends in three
        // tabs and still gives 7 fields, and an empty line gives one, so f[0] exists.
        for (size_t from = 0;;) {
            size_t tab = line.find('\t', from);
            std::string piece;
            if (!unfield(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from), piece))
                return false;
            f.push_back(piece);
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        long long a = 0, b = 0;
        // The size test comes before the fields are indexed. The limit of 1000000000 keeps both
        // counters within int for the casts at the end.
        if (f[0] == "next" && f.size() == 3 && number(f[1], a) && number(f[2], b) && a < 1000000000 &&
            b < 1000000000) {
            nextDevice = a;
            nextFolder = b;
        } else if (f[0] == "device" && f.size() == 6 && !f[1].empty() && number(f[4], a)) {
            // A second line with the same name replaces the first. The uid stays a long long and
            // so needs no further limit.
            devices[f[1]] = Device{f[1], f[2], f[3], a, f[5]};
        } else if (f[0] == "folder" && f.size() == 7 && number(f[2], a) && a < 1000000000 &&
                   number(f[3], b) && b <= 2) {
            Folder folder;
            folder.id = static_cast<int>(a);
            folder.encryptionMode = static_cast<int>(b);
            folder.wrappedKey = f[4];
            folder.salt = f[5];
            folder.checkCode = f[6];
            folders[f[1]] = folder;
        } else {
            return false;
        }
    }
    // Parsing needs no lock; it is taken just for the swap, so other threads see either the old
    // state or the whole new one.
    std::lock_guard<std::mutex> lock(mLock);
    mDevices = devices;
    mFolders = folders;
    mNextDevice = static_cast<int>(nextDevice);
    mNextFolder = static_cast<int>(nextFolder);
    return true;
}

void DeviceAccounts::expectParams(const PortalCommand& c, const std::vector<std::string>& required,
                                  const std::vector<std::string>& optional) {
    // Only records: the caller goes on to answer the command whatever is found here. A login
    // without isTempLogin adds a violation and can still succeed. Presence is what counts, so a
    // null parameter passes. The caller must hold mLock.
    std::set<std::string> allowed(required.begin(), required.end());
    allowed.insert(optional.begin(), optional.end());
    for (const std::string& r : required)
        if (!c.has(r)) mViolations.push_back(c.name + " without \"" + r + "\"");
    for (const auto& p : c.params)
        if (!allowed.count(p.first)) mViolations.push_back(c.name + " with unexpected \"" + p.first + "\"");
}

AapiAnswer DeviceAccounts::handle(const AapiRequest& request) {
    // Held until the answer is built. The private methods rely on it and do not lock themselves;
    // std::mutex is not recursive, so calling a public method from one of them would deadlock.
    std::lock_guard<std::mutex> lock(mLock);
    PortalCommand c;
    std::string why;
    if (request.method != 3) {
        mViolations.push_back("method " + std::to_string(request.method) + " on " + request.uri);
        return AapiAnswer::respond(500, errorReport(500, "Only POST is served"));
    }
    if (!parsePortalCommand(request.uri, request.body, c, why)) {
        mViolations.push_back(request.uri + ": " + why);
        return AapiAnswer::respond(500, errorReport(500, why));
    }
    // Recorded before dispatch, so commands() also lists those refused below, but not bodies that
    // failed to parse.
    mCommands.push_back(c);
    const std::string users = "/users/", devices = "/devices/";
    // Comparing just the prefix length is a starts-with test, and a shorter URI simply does not
    // match. The rest of the path is used as the user name as it stands.
    if (request.uri.compare(0, users.size(), users) == 0 && c.name == "attachDevice")
        return attach(request.uri.substr(users.size()), c);
    if (request.uri.compare(0, devices.size(), devices) == 0) {
        auto it = mDevices.find(request.uri.substr(devices.size()));
        // Not counted as a violation: a dropped device that still logs in behaves correctly and
        // has to learn that it must attach again. The lookup precedes the command test, so an
        // unknown command to an unknown device gets this 404 as well.
        if (it == mDevices.end()) return AapiAnswer::respond(404, errorReport(404, "No such device"));
        Device& d = it->second;
        if (c.name == "loginDevice") return login(d, c);
        if (c.name == "addNewSession") {
            expectParams(c, {"serverName", "backupSessionID"}, {});
            return ok(obj(""));
        }
        if (c.name == "createBackupFolder") return createFolder(d, c);
        if (c.name == "attachFolder") return attachFolder(d, c);
        if (c.name == "attachEncryptedFolder") return attachEncrypted(d, c);
    }
    // Reached by an unknown command on a held device, by a URI with neither prefix, and by a
    // command other than attachDevice under /users/.
    mViolations.push_back("unknown command " + c.name + " on " + request.uri);
    return AapiAnswer::respond(500, errorReport(500, "Unknown command " + c.name));
}

AapiAnswer DeviceAccounts::attach(const std::string& user, const PortalCommand& c) {
    expectParams(c, {"deviceMac", "deviceType", "password", "serverName", "hostName"}, {});
    auto account = mAccounts.find(user);
    // An unknown user and a wrong password get the same answer, and the map entry is read only
    // once it is known to exist.
    if (account == mAccounts.end() || account->second.password != c.text("password"))
        return AapiAnswer::respond(500, errorReport(500, "Invalid user name or password"));
    // The portal knows a device by its MAC address: one it already holds
    // for this account gets itself back, with its folder and its backups.
    const Device* held = nullptr;
    for (const auto& entry : mDevices) {
        const Device& known = entry.second;
        // An empty MAC address matches nothing, so such a device is new at each attach. Uids grow
        // with the device counter, hence the largest is the newest.
        if (!known.mac.empty() && known.mac == c.text("deviceMac") && known.user == user &&
            (!held || known.uid > held->uid))
            held = &known;
    }
    if (held) return deviceAnswer(*held);
    // Name, uid and secret share one number, so the counter moves on after the three are set. The
    // first device is "device1" with uid 7001 and secret "secret-1-xyzzy".
    Device d;
    d.name = "device" + std::to_string(mNextDevice);
    d.uid = 7000 + mNextDevice;
    d.sharedSecret = "secret-" + std::to_string(mNextDevice) + "-xyzzy";
    ++mNextDevice;
    d.user = user;
    d.mac = c.text("deviceMac");
    mDevices[d.name] = d;
    return deviceAnswer(d);
}

// Shared by new and returning devices, so a device that lost its secret receives the current one
// in the same form.
AapiAnswer DeviceAccounts::deviceAnswer(const Device& d) {
    return ok(obj(att("sharedSecret", val(d.sharedSecret)) + att("deviceName", val(d.name)) +
                  att("deviceUID", val(std::to_string(d.uid)))));
}

AapiAnswer DeviceAccounts::login(Device& d, const PortalCommand& c) {
    expectParams(c, {"deviceMac", "sharedSecret", "serverName", "isTempLogin"},
                 {"deviceUID", "privateIP"});
    if (c.text("sharedSecret") != d.sharedSecret)
        return AapiAnswer::respond(500, errorReport(500, "Invalid shared secret"));
    std::string services =
        "<list>" + obj(att("name", val("Remote Access")) + att("serviceState", val("Active"))) +
        obj(att("name", val("Backup")) + att("serviceState", val("Active"))) + "</list>";
    // The session id depends on the device name alone, so repeated logins of one device get the
    // same id.
    return ok(obj(att("backupSessionID", val("session-" + d.name)) + att("services", services) +
                  att("quota", val(kAccountQuota)) + att("deviceUID", val(std::to_string(d.uid))) +
                  att("deviceName", val(d.name))));
}

AapiAnswer DeviceAccounts::createFolder(Device& d, const PortalCommand& c) {
    expectParams(c, {"encryptionMode", "checkCode", "encryptedFolderKey", "passPhraseSalt"}, {});
    // A device has one folder. rc 2 says it exists already, rc 1 that the request was refused, rc
    // 0 that the folder was made.
    if (mFolders.count(d.name)) return ok(obj(att("rc", val("2"))));
    Folder f;
    f.encryptionMode = modeOrdinal(c.text("encryptionMode"));
    if (f.encryptionMode < 0) return ok(obj(att("rc", val("1"))));
    f.wrappedKey = c.text("encryptedFolderKey");
    f.salt = c.text("passPhraseSalt");
    f.checkCode = c.text("checkCode");
    // Cleared after the two early answers above, so those leave the finding of the previous create
    // in place.
    mLastKeyCheck.clear();
    if (f.encryptionMode == 0) {
        if (!f.wrappedKey.empty() || !f.salt.empty() || !f.checkCode.empty())
            mLastKeyCheck = "an unencrypted folder came with key data";
    } else {
        std::string passphrase =
            f.encryptionMode == 2 ? mAccounts[d.user].passphrase : std::string();
        // The whole chain runs before anything is judged. Bad base64 yields an empty string and
        // unwrap refuses wrong lengths, so the tests below can name the first cause in order.
        std::string salt = keyoracle::unbase64(f.salt);
        std::string wrapped = keyoracle::unbase64(f.wrappedKey);
        std::string derived = keyoracle::derive(passphrase, salt);
        std::string key = keyoracle::unwrap(derived, wrapped);
        // Decoded and encoded lengths are both checked: 4 bytes take 4 * (6 / 3) = 8 characters,
        // and 40 bytes take 4 * (42 / 3) = 56.
        if (salt.size() != 4 || f.salt.size() != 8) mLastKeyCheck = "salt is not 4 bytes in 8 characters";
        else if (wrapped.size() != 40 || f.wrappedKey.size() != 56) mLastKeyCheck = "wrapped key is not 40 bytes in 56 characters";
        else if (key.empty()) mLastKeyCheck = "the wrapped key does not unwrap under the derived key";
        else if (keyoracle::checkCode(derived, key) != f.checkCode) mLastKeyCheck = "wrong check code";
    }
    // Nothing has been stored and no folder number spent at this point, so the device can send a
    // corrected create.
    if (!mLastKeyCheck.empty()) {
        mViolations.push_back("createBackupFolder: " + mLastKeyCheck);
        return ok(obj(att("rc", val("1"))));
    }
    f.id = mNextFolder++;
    mFolders[d.name] = f;
    return ok(obj(att("rc", val("0")) + att("folderID", val(std::to_string(f.id)))));
}

AapiAnswer DeviceAccounts::attachFolder(Device& d, const PortalCommand& c) {
    expectParams(c, {}, {});
    auto it = mFolders.find(d.name);
    if (it == mFolders.end()) return ok(obj(att("rc", val("1"))));
    const Folder& f = it->second;
    // An encrypted folder is attached in two steps. rc 4 hands back the wrapped key, the salt and
    // the mode, here as a number although create takes it by name. The device then unwraps the key
    // and sends its check code with attachEncryptedFolder.
    if (f.encryptionMode != 0)
        return ok(obj(att("rc", val("4")) + att("encryptedFolderKey", val(f.wrappedKey)) +
                      att("encryptionMode", val(std::to_string(f.encryptionMode))) +
                      att("passPhraseSalt", val(f.salt))));
    return attached(f);
}

AapiAnswer DeviceAccounts::attachEncrypted(Device& d, const PortalCommand& c) {
    expectParams(c, {"checkCode"}, {});
    auto it = mFolders.find(d.name);
    if (it == mFolders.end()) return ok(obj(att("rc", val("1"))));
    const Folder& f = it->second;
    // The code is compared with the one stored at create, which the oracle had verified then; rc 5
    // reports a mismatch.
    if (c.text("checkCode") != f.checkCode) return ok(obj(att("rc", val("5"))));
    return attached(f);
}

void DeviceAccounts::setRunSource(std::function<LastRun(int folderId)> source) {
    // attached() reads and calls the source under this same lock, so it cannot be replaced in the
    // middle of an answer.
    std::lock_guard<std::mutex> lock(mLock);
    mRunSource = std::move(source);
}

AapiAnswer DeviceAccounts::attached(const Folder& f) {
    std::string answer = att("rc", val("0")) + att("folderID", val(std::to_string(f.id)));
    if (!mRunSource) return ok(obj(answer));
    // Runs with mLock held, so the source must not call back into this object's public methods.
    LastRun run = mRunSource(f.id);
    // The portal's record, in GMT: the latest run as End Snapshot ended it,
    // and the last one that completed.
    std::string history;
    if (run.any) {
        std::string last = att("lastStartedSync", val(gmtText(run.startedMs)));
        // A run still going has no end time and is sent with its start alone, without result
        // fields.
        if (run.endedMs != 0) {
            last += att("lastEndedSync", val(gmtText(run.endedMs))) + att("lastSyncResult", val(run.message)) +
                    att("lastSyncRC", val(knownResult(run.result)));
        }
        history += att("syncLastStatus", "<obj class=\"SyncLastStatus\">" + last + "</obj>");
        // Independent of the latest run's result: after a failed run this still gives the end of
        // an earlier one that completed.
        if (run.completedEndedMs != 0) history += att("lastSuccessfulSync", val(gmtText(run.completedEndedMs)));
    }
    // Totals and quota are sent even for a folder without a snapshot, so the history is present
    // whenever a source is set.
    history += att("totalFiles", val(std::to_string(run.files))) +
               att("totalSize", val(std::to_string(run.bytes))) +
               att("portalQuotaData", "<obj class=\"PortalQuotaData\">" +
                                          att("accountQuota", val(kAccountQuota)) +
                                          att("currentOthersUsage", val("0")) + "</obj>");
    answer += att("backupHistory", "<obj class=\"BackupHistory\">" + history + "</obj>");
    return ok(obj(answer));
}

}  // namespace testportal
