#pragma once

// The whole daemon as an engineer meets it: the built zylord with its
// command line on TCP, logged in to the test portal program with an
// unencrypted backup folder, a watchdog stand-in taking its heartbeat, the
// snapshot tool's stand-in at the tool's fixed path, and Debian's telnet
// client on the command line. The daemon may be stopped and started again
// over the same folders, as after a power cut or an update.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/tests/CloudTestSupport.h"
#include "common/Clock.h"
#include "common/Socket.h"
#include "nas/cli/NASCommands.h"
#include "nas/tests/BackupDaemon.h"
#include "nas/tests/DaemonRuns.h"
#include "nas/tests/DaemonProcess.h"
#include "nas/tests/Watchdog.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Deadline.h"
#include "testsupport/StackDump.h"
#include "testsupport/MountNamespace.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempDir.h"

namespace wholecli {

const char kTelnet[] = "/usr/bin/telnet";

// The folder of stand-ins and the folder of the snapshot tool, set before
// the daemon's fork: the child mounts one over the other.
inline std::string& standInsFolder() {
    static std::string folder;
    return folder;
}
inline std::string& toolFolder() {
    static std::string folder;
    return folder;
}
inline bool withStandIns() {
    return mountns::mountOverInNewNamespace(standInsFolder().c_str(), toolFolder().c_str());
}

using cloudtest::randomBytes;

// The command line over telnet: runs a line and returns what the daemon
// answered to it (the echo of the line included, the next prompt not).
class TelnetSession {
public:
    TelnetSession(const std::string& port, const std::string& prompt)
        : mTelnet({kTelnet, "127.0.0.1", port}, {{"TERM", "dumb"}}), mPrompt(prompt) {}
    ~TelnetSession() {
        mTelnet.type("quit\r");
        mTelnet.readToEnd(std::chrono::seconds(5));
    }
    TelnetSession(const TelnetSession&) = delete;
    TelnetSession& operator=(const TelnetSession&) = delete;

    bool ready() { return mTelnet.started() && mTelnet.expect(mPrompt, std::chrono::seconds(30)); }
    // The answer, or "(no prompt)" and what came when the prompt did not
    // come back within limit.
    std::string run(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        send(line);
        return answer(limit);
    }
    // Types a line without waiting for its answer.
    void send(const std::string& line) {
        mFrom = mTelnet.output().size();
        mTelnet.type(line + "\r");
    }
    std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (!answered(limit)) return "(no prompt) " + mTelnet.output().substr(mFrom);
        return said();
    }
    // Whether the prompt came back within limit; may be asked again.
    bool answered(std::chrono::milliseconds limit) { return mTelnet.expect(mPrompt, limit); }
    // The answer once answered() said yes.
    std::string said() {
        std::string text = mTelnet.output().substr(mFrom);
        return text.substr(0, text.size() - mPrompt.size());
    }

private:
    PtyProcess mTelnet;
    std::string mPrompt;
    size_t mFrom = 0;
};

// The portal program, the daemon's folders with two shares, the watchdog
// and the stand-ins; the daemon itself is started by start().
class CliBackupDaemon : public daemonruns::DaemonRuns {
public:
    // faults: the portal's --fault rules; env: more of the daemon's
    // environment.
    explicit CliBackupDaemon(const std::vector<std::string>& faults = {},
                             const std::vector<std::pair<std::string, std::string>>& env = {})
        : state("portal-state"), standIns("standins"), mWatchdog(new daemontest::Watchdog(600)) {
        portal.reset(new portalprogram::Program(state.path(), backupdaemon::portalArgs(faults)));
        dirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
        std::ofstream(dirs.etcDir + "/trustedCAs.pem") << portalprogram::slurp(state.path() + "/trustedCAs.pem");
        // A network namespace has no card to take the MAC address from.
        std::ofstream(dirs.root() + "/dev_params")
            << "board_id=Duobay_M\nsn=SN42\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n";
        for (const char* share : {"docs", "media"}) mkdir((storage() + "/" + share).c_str(), 0755);
        mEnv = dirs.env();
        mEnv.push_back({"ZYLOR_DEV_PARAMS", dirs.root() + "/dev_params"});
        mEnv.push_back({"ZYLOR_DEBUG", "1"});
        mEnv.push_back({"ZYLOR_CLI_PORT", "0"});
        mEnv.insert(mEnv.end(), env.begin(), env.end());

        standIns.write("snapshot", portalprogram::slurp(buildpaths::source("/nas/cli/tests/snapshot")));
        chmod(standIns.file("snapshot").c_str(), 0755);
        standInsFolder() = standIns.path();
        std::string tool = kSnapshotTool;
        toolFolder() = tool.substr(0, tool.rfind('/'));
        mStandIns = mountns::available(mWhyNoStandIns);
    }

    std::string storage() const { return dirs.root() + "/storage"; }
    void writeFile(const std::string& name, const std::string& data) {
        std::ofstream(storage() + "/" + name, std::ios::binary) << data;
    }
    // Whether the snapshot tool's stand-in is in place; why when not.
    bool standInsMounted(std::string& why) const {
        why = mWhyNoStandIns;
        return mStandIns;
    }
    daemontest::Watchdog& watchdog() { return *mWatchdog; }

    // Starts the daemon with the watchdog's process id and waits until its
    // configuration is loaded and its API answers.
    void start() {
        api.reset();
        daemon.reset(new PtyProcess({buildpaths::zylord(), std::to_string(mWatchdog->pid())}, mEnv,
                                    mStandIns ? &withStandIns : nullptr));
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(daemon->expect("The device has started  (20000)", backupdaemon::kWait)) << daemon->output();
        std::smatch m;
        std::string log = daemon->output();
        ASSERT_TRUE(std::regex_search(log, m, std::regex("CLI listening on 0.0.0.0 port ([0-9]+)"))) << log;
        mCliPort = m[1];
        api.reset(new apitest::ApiClient);
        ASSERT_TRUE(c().connected());
    }

    // Settings that take everything, the portal account, a new folder:
    // status "OK" and a backup task.
    void bringUp() {
        using backupdaemon::get;
        using backupdaemon::item;
        ASSERT_EQ(portal->port(), 995);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(c().call(1, "/config/backup",
                           backupdaemon::backupSettingsXML(backupdaemon::everythingPolicyXML())).code,
                  200);
        DataSet settings = backupdaemon::servicesSettings(c());
        settings.set("serverName", DataSet("127.0.0.1"));
        settings.set("user", DataSet("alice"));
        settings.set("password", DataSet("wonderland"));
        ASSERT_EQ(c().call(1, "/config/services", DataSet::toXML(settings)).code, 200);
        ASSERT_TRUE(daemon->expect("(20021)", backupdaemon::kWait)) << daemon->output();
        backupdaemon::awaitStatus(c());
        wirebytes::Response r = c().call(3, "/status/services",
                                         backupdaemon::command("createFolder", {{"encryptionMode", "None"}}));
        ASSERT_EQ(r.code, 200) << r.body;
        ASSERT_TRUE(awaitOK()) << daemon->output();
        ASSERT_NE(item(get(c(), "/status/sync"), "backupTaskId"), "(absent)");
    }

    std::unique_ptr<TelnetSession> telnet() {
        char machine[64];
        rs_get_machine_name(machine, sizeof machine);
        return std::unique_ptr<TelnetSession>(new TelnetSession(mCliPort, std::string(machine) + "> "));
    }

    // The daemon's exit status after SIGTERM; stopping, when given, runs
    // once the daemon says it is leaving its loop. A daemon that has not
    // ended a minute after fails the test with its stacks and is killed.
    int stop(const std::function<void()>& stopping = nullptr) {
        api.reset();
        kill(daemon->pid(), SIGTERM);
        if (stopping) {
            daemon->expect("Exiting", std::chrono::seconds(60));
            stopping();
        }
        int status = 0;
        if (daemon->readToEnd(std::chrono::seconds(60))) return daemon->reap();
        if (daemon->tryReap(status)) return status;
        printStacks(daemon->pid());
        ADD_FAILURE() << "the daemon did not end within 60 s of SIGTERM (its stacks above)\n" << daemon->output();
        kill(daemon->pid(), SIGKILL);
        return daemon->reap();
    }

    TempDir state;
    TempDir standIns;
    std::unique_ptr<portalprogram::Program> portal;
    daemontest::DaemonDirs dirs;
    std::unique_ptr<PtyProcess> daemon;

private:
    std::unique_ptr<daemontest::Watchdog> mWatchdog;
    std::vector<std::pair<std::string, std::string>> mEnv;
    std::string mCliPort;
    bool mStandIns = false;
    std::string mWhyNoStandIns;
};

// The gaps between the heartbeats the watchdog got, read without blocking.
class Heartbeats {
public:
    explicit Heartbeats(daemontest::Watchdog& watchdog) : mWatchdog(watchdog), mLast(RealTime::monotonicMs()) {}
    // Takes every beat that has come, waiting at most waitMs for the first;
    // call often.
    void take(int waitMs = 0) {
        while (mWatchdog.beat(waitMs)) {
            waitMs = 0;
            long long now = RealTime::monotonicMs();
            if (now - mLast > mLongest) mLongest = now - mLast;
            mLast = now;
            ++mBeats;
        }
    }
    // The longest time without a beat, the time since the last one included.
    long long longestGapMs() const {
        long long open = RealTime::monotonicMs() - mLast;
        return open > mLongest ? open : mLongest;
    }
    int beats() const { return mBeats; }
    long long sinceLastMs() const { return RealTime::monotonicMs() - mLast; }

private:
    daemontest::Watchdog& mWatchdog;
    long long mLast;
    long long mLongest = 0;
    int mBeats = 0;
};

}  // namespace wholecli
