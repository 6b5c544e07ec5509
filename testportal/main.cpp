// zylor-testportal: the test portal as a program of its own, on loopback,
// for a daemon to attach to on a machine without the real portal.
//
//   zylor-testportal --state DIR [--port N] [--name HOST]
//                    [--account USER:PASSWORD[:PASSPHRASE]]...
//                    [--folder NAME:KEYHEX[:compress][:encrypt]]...
//                    [--fault TYPE:NTH:error=CODE|delay=MS|hold|drop|corrupt|cut|oversized|failcommit|gate=NAME|trickle=MS]...
//                    [--children-first] [--no-transcript] [--reply-delay MS]
//                    [--relay-front PORT] [--transcript-limit BYTES]
//   zylor-testportal --state DIR --folder ... --write-snapshot FOLDER SNAPSHOT OUTDIR
//
// DIR keeps the portal's state: its certificate and key (portal.pem), the
// CA the daemon must trust (trustedCAs.pem), both made at the first start,
// the port it listens on (port) and the transcript of every connection
// (transcript.log), the devices attached and their folders (devices), and
// the cloud folders' backups (cloud/). Each --account
// is a portal account a device may attach to. A folder's key makes it check
// every chunk; --write-snapshot writes a snapshot's tree out by the portal's
// own decoding and exits. --children-first makes listings give entries
// before their folders. --no-transcript leaves the transcript empty (for
// measurements: a line per frame costs as much as the frame). The
// transcript stays under --transcript-limit bytes (default 64 MiB, 0: no
// bound): past it, it goes on in a new transcript.log and the one before is
// transcript.log.1. --reply-delay
// sends every cloud reply MS milliseconds after its request, as a far portal
// would, while the requests behind it are read and answered. Fault rules
// written to DIR/faults.next while it runs are taken by the next cloud
// request (FaultFile.h). --relay-front listens on PORT of loopback (0: any,
// the one taken is written to DIR/relay-port before DIR/port) for remote
// users of the remote-access tunnel: each connection there is relayed to the
// device logged in last whose connection is still open (RelayFront.h). A
// file DIR/device.NAME holding "drop" or "new-secret" removes the device or
// gives it a new secret while it runs, and ends its connections
// (DeviceRefusals.h). It runs until SIGTERM, or SIGINT unless that was
// ignored when it started.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/TLSTestPeer.h"
#include "testportal/CloudStore.h"
#include "testportal/DeviceAccounts.h"
#include "testportal/DeviceRefusals.h"
#include "testportal/FaultFile.h"
#include "testportal/RelayFront.h"
#include "testportal/RotatingLog.h"
#include "testportal/ScriptedAnswers.h"
#include "testportal/TestPortal.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void writePEM(const std::string& path, const tlstest::Identity& cert, const tlstest::Identity* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("can't write " + path);
    PEM_write_X509(f, cert.cert.get());
    if (key) PEM_write_PrivateKey(f, key->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// The portal's identity, made once and kept in the state folder.
void makeIdentity(const std::string& dir, const std::string& name) {
    if (exists(dir + "/portal.pem") && exists(dir + "/trustedCAs.pem")) return;
    const long year = 86400L * 365;
    tlstest::Identity ca = tlstest::makeIdentity(
        {{"C", "XX"}, {"O", "Zylor Test"}, {"CN", "Zylor Test Portal CA"}}, nullptr, -3600, 10 * year, true);
    tlstest::Identity leaf =
        tlstest::makeIdentity({{"O", "Zylor Test"}, {"CN", name}}, &ca, -3600, 10 * year, false);
    writePEM(dir + "/trustedCAs.pem", ca, nullptr);
    writePEM(dir + "/portal.pem", leaf, &leaf);
    chmod((dir + "/portal.pem").c_str(), 0600);
}

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in) throw std::runtime_error("can't read " + path);
    return s.str();
}

// Whole or not at all: a stop in the middle leaves the last good one.
void writeFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw std::runtime_error("can't write " + tmp);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("can't rename " + tmp);
}

const char kHelp[] =
    "zylor-testportal: a stand-in for the portal on loopback (127.0.0.1), for a daemon\n"
    "to attach to and back up to on a machine without the real portal.\n"
    "\n"
    "Usage: zylor-testportal --state DIR [OPTION]...\n"
    "       zylor-testportal --state DIR [--folder ...]... --write-snapshot FOLDER SNAPSHOT OUTDIR\n"
    "\n"
    "  --state DIR            its state, kept across starts (made when missing): its\n"
    "                         certificate (portal.pem), the CA a daemon must trust\n"
    "                         (trustedCAs.pem), its port (port, written once it listens),\n"
    "                         transcript.log, the devices attached and their backup\n"
    "                         folders (devices), the backups (cloud/)\n"
    "  --port N               the port it listens on (default 0: any free port)\n"
    "  --name HOST            the name its certificate is made for at the first start\n"
    "                         (default portal.zylor.test)\n"
    "  --account USER:PASSWORD[:PASSPHRASE]\n"
    "                         an account a device may attach to and make backup folders\n"
    "                         in; the pass phrase lets it check passphrase-encrypted ones\n"
    "  --folder NAME:KEYHEX[:compress][:encrypt]\n"
    "                         decodes and checks every chunk of the cloud folder NAME\n"
    "  --fault TYPE:NTH:ACTION\n"
    "                         answers the NTH request of message type TYPE otherwise;\n"
    "                         ACTION: error=CODE, delay=MS, hold, drop, corrupt, cut,\n"
    "                         oversized, failcommit, gate=NAME (the answer waits for the\n"
    "                         file DIR/NAME), trickle=MS (the answer in pieces MS apart)\n"
    "  --children-first       listings give entries before their folders\n"
    "  --no-transcript        leaves the transcript empty\n"
    "  --reply-delay MS       sends every cloud reply MS milliseconds (0 to 60000) after\n"
    "                         its request, as a far portal would\n"
    "  --relay-front PORT     listens on PORT of loopback (0: any, written to\n"
    "                         DIR/relay-port) for remote users of the remote-access tunnel\n"
    "  --transcript-limit BYTES\n"
    "                         the transcript's bound (default 64 MiB, 0: none); past it\n"
    "                         the one before is kept as transcript.log.1\n"
    "  --write-snapshot FOLDER SNAPSHOT OUTDIR\n"
    "                         writes a snapshot's tree out by the portal's own decoding\n"
    "                         and exits\n"
    "  -h, --help             this text\n"
    "\n"
    "While it runs, a file DIR/fault.TYPE (an ACTION, or NTH:ACTION) sets one more\n"
    "fault, once; DIR/faults.next holds --fault rules counted from the next cloud\n"
    "request (the line \"clear\" drops those not used yet); DIR/answer.COMMAND (a\n"
    "response code on its first line, the body after it) answers the next such device\n"
    "command. It runs until SIGTERM, or SIGINT unless that was ignored when it started\n"
    "(as for a script's background job). Exit status: 0 after a stop or a snapshot\n"
    "written out, 1 when it can't start or write the snapshot out, 2 for a wrong\n"
    "command line. More: docs/layout.md.\n";

int usage() {
    std::cerr << "usage: zylor-testportal --state DIR [--port N] [--name HOST]"
                 " [--account USER:PASSWORD[:PASSPHRASE]]... [--folder "
                 "NAME:KEYHEX[:compress][:encrypt]]... [--fault TYPE:NTH:ACTION]... "
                 "[--children-first] [--no-transcript] [--reply-delay MS] [--relay-front PORT] "
                 "[--transcript-limit BYTES] "
                 "[--write-snapshot FOLDER SNAPSHOT OUTDIR]\n"
                 "zylor-testportal --help tells more\n";
    return 2;
}

// "NAME:KEYHEX[:compress][:encrypt]".
bool parseFolder(const std::string& text, std::string& name, testportal::CloudFolderKey& key) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    name = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    std::string hexKey = rest.substr(0, rest.find(':'));
    // Every digit checked first: stoi alone takes signs and spaces, and
    // throws on anything else.
    if (hexKey.size() != 64 ||
        !std::all_of(hexKey.begin(), hexKey.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return false;
    key.key.clear();
    for (size_t i = 0; i < 64; i += 2) key.key += static_cast<char>(std::stoi(hexKey.substr(i, 2), nullptr, 16));
    key.compress = rest.find(":compress") != std::string::npos;
    key.encrypt = rest.find(":encrypt") != std::string::npos;
    return true;
}

// The connections devices logged in on, for the relay front.
class LoggedIn {
public:
    void add(const std::shared_ptr<testportal::PortalConnection>& c) {
        if (!c) return;
        std::lock_guard<std::mutex> lock(mLock);
        mConnections.push_back(c);
    }
    // Of the device that logged in last, while its connection is open.
    std::shared_ptr<testportal::PortalConnection> latestOpen() {
        std::lock_guard<std::mutex> lock(mLock);
        while (!mConnections.empty()) {
            std::shared_ptr<testportal::PortalConnection> c = mConnections.back().lock();
            if (c && !c->awaitClosed(0)) return c;
            mConnections.pop_back();
        }
        return nullptr;
    }

private:
    std::mutex mLock;
    std::vector<std::weak_ptr<testportal::PortalConnection>> mConnections;
};

// What the command line asks for.
struct Options {
    std::string dir;                        // the state folder
    std::string name = "portal.zylor.test";  // the certificate's name at the first start
    int port = 0;                           // 0: any free port
    testportal::DeviceAccounts accounts;    // the accounts given, and the devices attached to them
    // Cloud folders whose chunks are checked, with their keys.
    std::vector<std::pair<std::string, testportal::CloudFolderKey>> folders;
    testportal::FaultScript faults;  // the --fault rules, and those taken while it runs
    std::vector<std::string> writeOut;  // FOLDER SNAPSHOT OUTDIR of --write-snapshot; empty: serve
    bool childrenFirst = false;         // listings give entries before their folders
    bool transcribe = true;             // false: the transcript stays empty
    int replyDelayMs = 0;               // each cloud reply this long after its request
    int relayPort = -1;                 // the relay front's port; -1: none
    // Large enough for any test's transcript, small enough for a portal
    // left running for weeks.
    unsigned long long transcriptLimit = 64ull << 20;
};

// parseOptions' answer when the command line is good: the program goes on.
const int kGoOn = -1;

// "USER:PASSWORD[:PASSPHRASE]".
bool addAccount(const std::string& account, testportal::DeviceAccounts& accounts) {
    size_t colon = account.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    size_t second = account.find(':', colon + 1);
    std::string password =
        account.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    accounts.addAccount(account.substr(0, colon), password,
                        second == std::string::npos ? "" : account.substr(second + 1));
    return true;
}

// An option without a value; false for any other.
bool takeFlag(const std::string& option, Options& o) {
    if (option == "--children-first") o.childrenFirst = true;
    else if (option == "--no-transcript") o.transcribe = false;
    else return false;
    return true;
}

// An option with one value; false for an unknown option or a bad value.
bool takeValue(const std::string& option, const char* value, Options& o) {
    if (option == "--state") o.dir = value;
    else if (option == "--port") o.port = atoi(value);
    else if (option == "--name") o.name = value;
    else if (option == "--reply-delay") {
        o.replyDelayMs = atoi(value);
        return o.replyDelayMs >= 0 && o.replyDelayMs <= 60000;
    } else if (option == "--transcript-limit") {
        char* end = nullptr;
        o.transcriptLimit = strtoull(value, &end, 10);
        return end != value && *end == 0 && *value != '-';
    } else if (option == "--relay-front") {
        o.relayPort = atoi(value);
        return o.relayPort >= 0 && o.relayPort <= 65535;
    } else if (option == "--account") return addAccount(value, o.accounts);
    else if (option == "--folder") {
        o.folders.emplace_back();
        return parseFolder(value, o.folders.back().first, o.folders.back().second);
    } else if (option == "--fault") return o.faults.add(value);
    else return false;
    return true;
}

// kGoOn, or the exit status after --help or a wrong command line.
int parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (takeFlag(a, o)) continue;
        if (i + 1 >= argc) return usage();
        if (a == "--write-snapshot" && i + 3 < argc) {
            o.writeOut.assign(argv + i + 1, argv + i + 4);
            i += 3;
        } else if (!takeValue(a, argv[++i], o)) return usage();
    }
    if (o.dir.empty() || o.port < 0 || o.port > 65535) return usage();
    return kGoOn;
}

// --write-snapshot: the exit status.
int writeSnapshotOut(const Options& o) {
    try {
        testportal::CloudStore store(o.dir + "/cloud");
        for (const auto& f : o.folders) store.setFolderKey(f.first, f.second);
        std::string why;
        if (!store.writeSnapshot(store.folderId(o.writeOut[0]), o.writeOut[1], o.writeOut[2], why)) {
            std::cerr << "zylor-testportal: " << why << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "zylor-testportal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Requests of a few KiB come and go by the thousand: the heap keeps
// what it grew to instead of giving it back and growing again.
void keepHeapGrown() {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// The signals that stop it, blocked: they are taken by sigwait, and every
// thread starts with them blocked. An interrupt ignored by whoever started
// us (a background job of a script, run.sh) stays ignored: blocked, it
// would be taken all the same.
sigset_t blockStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    struct sigaction interrupt;
    if (sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// The state folder and the portal's identity in it.
void makeStateFolder(const Options& o) {
    mkdir(o.dir.c_str(), 0700);
    makeIdentity(o.dir, o.name);
}

// What the portal keeps in its state folder while it runs: the transcript,
// the cloud store, and the devices across restarts. Its members may be used
// from the portal's threads.
class PortalState {
public:
    explicit PortalState(Options& o);
    PortalState(const PortalState&) = delete;
    PortalState& operator=(const PortalState&) = delete;

    // A line of the transcript, from any thread.
    void transcribe(const std::string& line);
    testportal::CloudStore& store() { return mStore; }
    // Writes the devices out when they changed since the last time.
    void keepDevices();
    // A device's backup folder is one of the cloud store's too; an
    // unencrypted one has its chunks checked.
    void adoptFolders();
    // The backups the store has seen of a folder, for its attach answer.
    testportal::DeviceAccounts::LastRun lastRun(int folderId);

private:
    void configureStore();
    // The devices and folders made before a restart come back, so a
    // device keeps its attachment and its backups.
    void loadDevices();

    Options& mOptions;
    RotatingLog mTranscript;
    std::mutex mTranscriptLock;  // over mTranscript
    testportal::CloudStore mStore;  // used by the portal's threads: gone after them
    const std::string mDevicesFile;  // the devices kept across restarts
    std::mutex mSaveLock;            // over mSaved and the devices file
    std::string mSaved;              // the devices as last written
};

PortalState::PortalState(Options& o)
    : mOptions(o),
      mTranscript(o.dir + "/transcript.log", o.transcriptLimit),
      mStore(o.dir + "/cloud"),
      mDevicesFile(o.dir + "/devices") {
    configureStore();
    loadDevices();
    adoptFolders();
}

void PortalState::configureStore() {
    for (const auto& f : mOptions.folders) mStore.setFolderKey(f.first, f.second);
    mStore.setChildrenFirst(mOptions.childrenFirst);
}

void PortalState::loadDevices() {
    if (exists(mDevicesFile) && !mOptions.accounts.load(wholeFile(mDevicesFile)))
        throw std::runtime_error(mDevicesFile + " is not a devices file of this program");
    mSaved = mOptions.accounts.save();
}

void PortalState::transcribe(const std::string& line) {
    std::lock_guard<std::mutex> lock(mTranscriptLock);
    mTranscript.line(line);
}

void PortalState::keepDevices() {
    std::lock_guard<std::mutex> lock(mSaveLock);
    std::string now = mOptions.accounts.save();
    if (now == mSaved) return;
    try {
        writeFileAtomically(mDevicesFile, now);
        mSaved = now;
    } catch (const std::exception& e) {
        std::cerr << "zylor-testportal: " << e.what() << "\n";
    }
}

void PortalState::adoptFolders() {
    for (const testportal::DeviceAccounts::Device& d : mOptions.accounts.devices()) {
        testportal::DeviceAccounts::Folder f;
        if (!mOptions.accounts.folder(d.name, f)) continue;
        testportal::CloudFolderKey plain{std::string(32, '\0'), true, false};
        mStore.adoptFolder(f.id, "device:" + d.name, f.encryptionMode == 0 ? &plain : nullptr);
    }
}

testportal::DeviceAccounts::LastRun PortalState::lastRun(int folderId) {
    testportal::DeviceAccounts::LastRun run;
    testportal::CloudStore::SnapshotSummary last;
    if (!mStore.latestSnapshot(folderId, last)) return run;
    run.any = true;
    run.startedMs = std::atoll(last.id.c_str());
    run.endedMs = last.endedMs;
    run.result = last.result;
    run.message = last.message;
    run.completedEndedMs = last.completedEndedMs;
    run.files = last.files;
    run.bytes = last.bytes;
    return run;
}

// The portal listening, with its state, its faults and its relay front;
// made in this order and gone in the reverse, each before what it uses.
// Main thread only; the handlers run on the portal's threads.
class PortalRun {
public:
    explicit PortalRun(Options& o);
    PortalRun(const PortalRun&) = delete;
    PortalRun& operator=(const PortalRun&) = delete;

    // Says where it listens, serves until a signal of stop comes, and lets
    // the connections end.
    void serveUntil(const sigset_t& stop);

private:
    // The store's answers, with the faults asked for.
    testportal::SyncHandler faultyStore();
    testportal::SyncAnswer storeAnswer(const testportal::SyncRequest& r);
    void hookPortal();
    // Every request as it comes, those a fault takes as well.
    testportal::SyncAnswer syncRequestIn(const testportal::SyncRequest& r);
    void answerDeviceCommands();
    testportal::AapiAnswer deviceCommand(const testportal::AapiRequest& r);
    void openRelayFront();

    Options& mOptions;
    PortalState mState;
    // Both kinds of fault files are known from the kernel's notices,
    // caught up once per read of the requests that came after them, not
    // looked for on disk at each request.
    testportal::FolderWatch mFaultFiles;
    testportal::SyncHandler mFaulty;  // the store behind the faults; outlives the portal's threads
    LoggedIn mLoggedIn;               // for the relay front
    testportal::DeviceRefusals mRefusals;
    testportal::TestPortal mPortal;
    std::unique_ptr<testportal::RelayFront> mFront;  // null: no relay front
};

PortalRun::PortalRun(Options& o)
    : mOptions(o),
      mState(o),
      mFaultFiles(o.dir, "fault"),
      mFaulty(faultyStore()),
      mRefusals(o.dir, o.accounts, [this] { mState.keepDevices(); }),
      mPortal(o.dir + "/portal.pem", static_cast<uint16_t>(o.port)) {
    hookPortal();
    answerDeviceCommands();
    openRelayFront();
}

// A test sets the next fault of a message type at run time by a file
// "fault.<TYPE>" in the state folder.
testportal::SyncHandler PortalRun::faultyStore() {
    mOptions.faults.takeFaultFilesFrom(mOptions.dir, &mFaultFiles);
    return mOptions.faults.wrap([this](const testportal::SyncRequest& r) { return storeAnswer(r); });
}

// Each cloud request's message type goes to the transcript too, so a test
// can count what a run sent.
testportal::SyncAnswer PortalRun::storeAnswer(const testportal::SyncRequest& r) {
    if (mOptions.transcribe) mState.transcribe("sync request tag=" + std::to_string(r.tag));
    return mState.store().handle(r);
}

void PortalRun::hookPortal() {
    // The transcript goes to its file; kept in memory as well, it would
    // grow by every frame of a long backup.
    mPortal.setKeepTranscript(false);
    mPortal.setReplyDelay(mOptions.replyDelayMs);
    // What a read's requests stored goes into the database in one
    // transaction, before any of their answers.
    mState.store().setBatched(true);
    mPortal.setBeforeSend([this] { return mState.store().settle(); });
    mOptions.faults.onFailCommit([this] { mState.store().failNextCommit(); });
    mPortal.setBeforeHandling([this] { mFaultFiles.catchUp(); });
    if (mOptions.transcribe) mPortal.setLogSink([this](const std::string& line) { mState.transcribe(line); });
    mPortal.setSyncHandler([this](const testportal::SyncRequest& r) { return syncRequestIn(r); });
}

testportal::SyncAnswer PortalRun::syncRequestIn(const testportal::SyncRequest& r) {
    if (mOptions.transcribe) mState.transcribe("sync request in tag=" + std::to_string(r.tag));
    // Rules a tool left for the running program (FaultFile.h) count from
    // this request on.
    if (testportal::takeFaultFile(mOptions.dir, mOptions.faults, &mFaultFiles) < 0)
        std::cerr << "zylor-testportal: faults.next held a line that is no fault rule\n";
    return mFaulty(r);
}

void PortalRun::answerDeviceCommands() {
    // A folder attach answers with the backups the store has seen.
    mOptions.accounts.setRunSource([this](int folderId) { return mState.lastRun(folderId); });
    mPortal.setAapiHandler(mOptions.accounts.handler());
    {
        std::ofstream portFile(mOptions.dir + "/port.tmp");
        portFile << mPortal.port() << "\n";
    }
    mPortal.setAapiHandler([this](const testportal::AapiRequest& r) { return deviceCommand(r); });
}

// In place of the accounts' own handler: every device command is named in
// the transcript, and an answer a test left in the state folder goes first
// (ScriptedAnswers.h).
testportal::AapiAnswer PortalRun::deviceCommand(const testportal::AapiRequest& r) {
    const std::string name = testportal::commandName(r);
    mState.transcribe("command " + name + " on " + r.uri);
    testportal::AapiAnswer scripted;
    if (testportal::takeScriptedAnswer(mOptions.dir, r, scripted)) return scripted;
    testportal::AapiAnswer answer = mOptions.accounts.handle(r);
    if (!answer.hold && answer.code == 200 && name == "loginDevice") mLoggedIn.add(mPortal.callerConnection());
    const std::string devices = "/devices/";
    if (!answer.hold && answer.code == 200 && (name == "loginDevice" || name == "addNewSession") &&
        r.uri.compare(0, devices.size(), devices) == 0)
        mRefusals.note(r.uri.substr(devices.size()), mPortal.callerConnection());
    mState.adoptFolders();
    mState.keepDevices();
    return answer;
}

void PortalRun::openRelayFront() {
    if (mOptions.relayPort < 0) return;
    mFront = std::make_unique<testportal::RelayFront>([this] { return mLoggedIn.latestOpen(); },
                                                      static_cast<uint16_t>(mOptions.relayPort));
    const std::string& dir = mOptions.dir;
    std::ofstream relayPortFile(dir + "/relay-port.tmp");
    relayPortFile << mFront->port() << "\n";
    relayPortFile.close();
    rename((dir + "/relay-port.tmp").c_str(), (dir + "/relay-port").c_str());
}

void PortalRun::serveUntil(const sigset_t& stop) {
    const std::string& dir = mOptions.dir;
    rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
    std::cout << "zylor-testportal listening on 127.0.0.1:" << mPortal.port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    mRefusals.stop();
    // An answer a test left at a gate goes, so the connection threads end.
    mOptions.faults.openGates();
    unlink((dir + "/port").c_str());
    unlink((dir + "/relay-port").c_str());
}

// Serves until a signal of stop: the exit status.
int serve(Options& o) {
    keepHeapGrown();
    const sigset_t stop = blockStopSignals();
    try {
        makeStateFolder(o);
        PortalRun run(o);
        run.serveUntil(stop);
    } catch (const std::exception& e) {
        std::cerr << "zylor-testportal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int status = parseOptions(argc, argv, options);
    if (status != kGoOn) return status;
    if (!options.writeOut.empty()) return writeSnapshotOut(options);
    return serve(options);
}
