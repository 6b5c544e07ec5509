// One data set through the running daemon against the test portal program,
// for scripts/bench.sh: a first backup, an unchanged backup and one after
// the cache was cleared (phase "rebuilt": every file read once and compared
// with its stored version) (or, with --change, a backup after one file was
// replaced), a restore into an
// emptied share and a restore again over it once every file's time was
// changed (phase "reuse": every chunk taken from the local files) and over
// the share as restored (phase "intact": every file checked where it
// stands), compared with diff. Each phase prints a line
//   RESULT <phase> wall=<s> cpu=<s> rss_kb=<kb> out_bytes=<n> portal_cpu=<s> portal_rss_kb=<kb> [tick_s=<s>]
// with the daemon's CPU seconds and peak resident size in the phase alone
// and the bytes the portal's store grew by (of a restore: the bytes
// restored); the portal's CPU and peak size are apart. A backup's tick_s is
// the part of its wall before the run was first seen going: a started
// backup waits for the scheduler's next one-second tick. --reply-delay MS has
// the portal send each cloud reply MS milliseconds after its request.
// ZYLOR_BENCH_PERF=<file> records a profile of the daemon (perf record, DWARF
// call graphs) during the restore, or during the first backup with
// ZYLOR_BENCH_PERF_PHASE=backup; ZYLOR_BENCH_PERF_PORTAL=<file> the same of the
// test portal; ZYLOR_BENCH_PERF_ARGS other options of perf record in place of
// "-F 2000 --call-graph dwarf,32768" (e.g. "-e sched:sched_switch -g" for
// where the threads wait).
// ZYLOR_BENCH_DAEMON=<program> runs that daemon in place of this build's (two
// builds compared by one driver and one test portal); ZYLOR_BENCH_WRAPPER=<command>
// runs the daemon under that command (e.g. "valgrind --tool=callgrind
// --callgrind-out-file=FILE"; every wait for the daemon is then twenty times
// longer); ZYLOR_BENCH_PHASE_HOOK=<command> is run, and awaited, as
// "<command> start <phase> <daemon pid>" before each measured phase and
// "<command> end <phase> <daemon pid>" after it (e.g. callgrind_control
// dumps, so that each phase's counts are its own).
// --steps short leaves out the rebuilt backup and the reuse and intact
// restores (for many rounds of bench-ab.sh).
// Runs in a network namespace of its own (the portal listens on 995).

#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nas/tests/BackupDaemon.h"
#include "testportal/tests/PortalProgram.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/PtyProcess.h"
#include "testsupport/TempDir.h"

using namespace backupdaemon;
using apitest::ApiClient;
using daemontest::DaemonDirs;
using Steady = std::chrono::steady_clock;

namespace {

const char* kShare = "bench";

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "daemon bench: %s\n", why.c_str());
    exit(1);
}

// utime + stime of a process, in seconds.
double cpuOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> f;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusKb(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
    return -1;
}

// Starts a new peak for VmHWM.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

long long treeBytes;
long long treeFiles;
int addUp(const char*, const struct stat* st, int flag, struct FTW*) {
    if (flag == FTW_F && S_ISREG(st->st_mode)) {
        treeBytes += st->st_size;
        ++treeFiles;
    }
    return 0;
}
std::pair<long long, long long> sizeOf(const std::string& dir) {
    treeBytes = treeFiles = 0;
    nftw(dir.c_str(), addUp, 64, FTW_PHYS);
    return {treeFiles, treeBytes};
}

void run(const std::string& command) {
    if (system(command.c_str()) != 0) fail("failed: " + command);
}

const char* setting(const char* variable) {
    const char* value = getenv(variable);
    return value != nullptr && *value != 0 ? value : nullptr;
}

// The daemon's command line: ZYLOR_BENCH_WRAPPER's words (the first found
// on the PATH), then the daemon.
std::vector<std::string> daemonCommand() {
    std::vector<std::string> argv;
    if (const char* wrapper = setting("ZYLOR_BENCH_WRAPPER")) {
        argv.push_back("/usr/bin/env");
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    const char* daemon = setting("ZYLOR_BENCH_DAEMON");
    argv.push_back(daemon != nullptr ? daemon : buildpaths::zylord());
    return argv;
}

// Runs ZYLOR_BENCH_PHASE_HOOK at the start and at the end of a phase.
class PhaseHook {
public:
    PhaseHook(const char* phase, pid_t daemon)
        : mHook(setting("ZYLOR_BENCH_PHASE_HOOK")), mArgs(std::string(phase) + " " + std::to_string(daemon)) {
        call("start");
    }
    ~PhaseHook() { call("end"); }
    PhaseHook(const PhaseHook&) = delete;
    PhaseHook& operator=(const PhaseHook&) = delete;

private:
    void call(const char* when) {
        if (mHook != nullptr) run(std::string(mHook) + " " + when + " " + mArgs);
    }
    const char* mHook;
    std::string mArgs;
};

class Bench {
public:
    Bench(const std::string& encryption, const std::string& replyDelayMs)
        : mEncryption(encryption), mState("bench-portal") {
        std::vector<std::string> args{"--port", "995", "--name", "127.0.0.1", "--account", "alice:wonderland",
                                      "--no-transcript"};
        if (!replyDelayMs.empty()) args.insert(args.end(), {"--reply-delay", replyDelayMs});
        mPortal.reset(new portalprogram::Program(mState.path(), args));
        if (mPortal->port() != 995) fail("the test portal did not start");
        mDirs.useSchema(portalprogram::slurp(buildpaths::source("/data/etc/schema.xml")));
        std::ofstream(mDirs.etcDir + "/trustedCAs.pem")
            << portalprogram::slurp(mState.path() + "/trustedCAs.pem");
    }

    std::string share() const { return mDirs.root() + "/storage/" + kShare; }
    std::string root() const { return mDirs.root(); }

    void start() {
        mDaemon.reset(new PtyProcess(daemonCommand(), mDirs.env()));
        if (!mDaemon->started() || !mDaemon->expect("Configuration loaded", mWait))
            fail("the daemon did not start: " + mDaemon->output());
        mApi.reset(new ApiClient);
        if (!mApi->connected()) fail("no API connection");
        expectOk(mApi->call(1, "/config/logging/general/backupLogFilesLevel", DataSet::toXML(DataSet("None"))),
                 "files log level");
        std::string settings = backupSettingsXML(everythingPolicyXML());
        size_t mode = settings.find("<val>None</val>");
        settings.replace(mode, 15, "<val>" + mEncryption + "</val>");
        expectOk(mApi->call(1, "/config/backup", settings), "backup settings");
        DataSet services = servicesSettings(*mApi);
        services.set("serverName", DataSet("127.0.0.1"));
        services.set("user", DataSet("alice"));
        services.set("password", DataSet("wonderland"));
        expectOk(mApi->call(1, "/config/services", DataSet::toXML(services)), "services");
        if (!mDaemon->expect("(20021)", mWait)) fail("no login: " + mDaemon->output());
        awaitStatus(*mApi);
        expectOk(mApi->call(3, "/status/services", command("createFolder", {{"encryptionMode", mEncryption.c_str()}})),
                 "createFolder");
        for (Steady::time_point end = Steady::now() + mWait;
             Steady::now() < end && item(get(*mApi, "/proc/backup/status"), "desc") != "OK";)
            pause();
        if (item(get(*mApi, "/proc/backup/status"), "desc") != "OK") fail("backup status not OK");
        // For a profiler to attach to.
        printf("PIDS daemon=%d portal=%d\n", static_cast<int>(mDaemon->pid()), static_cast<int>(mPortal->pid()));
    }

    // A backup run, measured.
    void backup(const char* phase) {
        int before = ends();
        PhaseHook hook(phase, mDaemon->pid());
        Profile profile(mDaemon->pid(), phase);
        Profile portalProfile(mPortal->pid(), phase, "ZYLOR_BENCH_PERF_PORTAL");
        Measure m(*this);
        Steady::time_point started = Steady::now();
        expectOk(mApi->call(3, "/status/sync", command("start", {})), "start");
        double tick = -1;
        for (;;) {
            pause(started);
            std::string status = item(task("Backup"), "status");
            bool ended = status != "Running" && ends() > before;
            if (tick < 0 && (status == "Running" || ended))
                tick = std::chrono::duration<double>(Steady::now() - started).count();
            if (ended) break;
        }
        char extra[64];
        snprintf(extra, sizeof extra, " tick_s=%.3f", tick);
        m.report(phase, -1, extra);
        std::string result = item(get(*mApi, "/proc/backup/history"), "syncLastStatus/lastSyncResult");
        if (result != "Completed successfully") fail(std::string(phase) + ": " + result);
    }

    void clearCache() { expectOk(mApi->call(3, "/status/sync", command("clearcache", {})), "clearcache"); }

    // Restores the newest snapshot into the emptied share, measured.
    // firstOnly: the restore into the emptied share alone.
    void restore(const std::string& expected, bool firstOnly) {
        DataSet snapshots = get(*mApi, "/proc/backup/snapshots");
        if (snapshots == DataSet::NullDataSet || snapshots.length() == 0) fail("no snapshot");
        std::string newest;
        for (int i = 0; i < snapshots.length(); ++i) {
            std::string id = item(snapshots.get(i), "id");
            if (newest.empty() || std::stoll(id) > std::stoll(newest)) newest = id;
        }
        if (rename(share().c_str(), expected.c_str()) != 0) fail("cannot move the share aside");
        mkdir(share().c_str(), 0755);
        // Without a journal, ext4 makes each new file pass over every inode
        // freed in the last minutes whose table block is not yet written
        // (the last run's clean-up frees tens of thousands); written out,
        // only those of the last seconds are, and every restore starts alike.
        sync();
        restoreRun("restore", newest);
        if (firstOnly) return;
        // The same again over the restored share, every file's time changed
        // and its content the same: each file is rebuilt from its own chunks.
        run("find '" + share() + "' -path '" + share() + "/.zylor' -prune -o -type f -exec touch -d @1000000000 {} +");
        sync();
        restoreRun("reuse", newest);
        // Once more over the share as the snapshot has it: every file is
        // read and checked where it stands.
        sync();
        restoreRun("intact", newest);
    }

    // One restore of snapshot with Overwrite, measured as phase.
    void restoreRun(const char* phase, const std::string& snapshot) {
        std::string before = item(task("Restore"), "id");
        PhaseHook hook(phase, mDaemon->pid());
        Profile profile(mDaemon->pid(), phase);
        Profile portalProfile(mPortal->pid(), phase, "ZYLOR_BENCH_PERF_PORTAL");
        Measure m(*this);
        expectOk(mApi->call(3, "/status/sync",
                            command("restorestart", {{"snapshotID", snapshot.c_str()}, {"overwrite", "Overwrite"}})),
                 "restorestart");
        std::string status;
        Steady::time_point started = Steady::now();
        for (;;) {
            pause(started);
            DataSet restore = task("Restore");
            if (item(restore, "id") == before) continue;
            status = item(restore, "status");
            if (status == "Completed" || status == "Failed") break;
        }
        m.report(phase, sizeOf(share()).second);
        if (status != "Completed") fail(std::string(phase) + ": " + status);
    }

    // Stops the daemon; ZYLOR_BENCH_DAEMON_LOG names a file for what it wrote.
    void stop() {
        kill(mDaemon->pid(), SIGTERM);
        mDaemon->readToEnd(mWait);
        mDaemon->reap();
        if (const char* log = getenv("ZYLOR_BENCH_DAEMON_LOG")) std::ofstream(log) << mDaemon->output();
    }

private:
    // With ZYLOR_BENCH_PERF=<file>, `perf record` (DWARF call graphs) of the
    // daemon for one phase alone (ZYLOR_BENCH_PERF_PHASE, the restore when
    // not set), written to that file; the test portal's with
    // ZYLOR_BENCH_PERF_PORTAL.
    class Profile {
    public:
        Profile(pid_t daemon, const char* phase, const char* variable = "ZYLOR_BENCH_PERF") {
            const char* out = getenv(variable);
            if (out == nullptr || *out == 0) return;
            const char* wanted = getenv("ZYLOR_BENCH_PERF_PHASE");
            if (strcmp(wanted != nullptr && *wanted != 0 ? wanted : "restore", phase) != 0) return;
            std::string pid = std::to_string(daemon);
            mPerf = fork();
            if (mPerf == 0) {
                // ZYLOR_BENCH_PERF_ARGS: other options of perf record.
                std::vector<std::string> words{"perf", "record", "-q"};
                const char* extra = getenv("ZYLOR_BENCH_PERF_ARGS");
                std::istringstream given(extra != nullptr && *extra != 0 ? extra
                                                                         : "-F 2000 --call-graph dwarf,32768");
                for (std::string w; given >> w;) words.push_back(w);
                for (const char* w : {"-o", out, "-p", pid.c_str()}) words.push_back(w);
                std::vector<char*> argv;
                for (std::string& w : words) argv.push_back(&w[0]);
                argv.push_back(nullptr);
                execvp("perf", argv.data());
                _exit(127);
            }
            // perf attaches to the daemon's threads before the restore starts.
            sleep(1);
        }
        ~Profile() {
            if (mPerf <= 0) return;
            kill(mPerf, SIGINT);
            waitpid(mPerf, nullptr, 0);
        }

    private:
        pid_t mPerf = -1;
    };

    // CPU, peak memory and store growth of one phase.
    class Measure {
    public:
        explicit Measure(Bench& b)
            : mB(b), mStart(Steady::now()), mCpu(cpuOf(b.mDaemon->pid())),
              mPortalCpu(cpuOf(b.mPortal->pid())), mStored(sizeOf(b.mState.path() + "/cloud").second) {
            resetPeak(b.mDaemon->pid());
            resetPeak(b.mPortal->pid());
        }
        // restored: the bytes the restore wrote, in place of the store's growth.
        // extra: more fields, each with a blank before it.
        void report(const char* phase, long long restored = -1, const char* extra = "") {
            double wall = std::chrono::duration<double>(Steady::now() - mStart).count();
            pid_t pid = mB.mDaemon->pid();
            printf("RESULT %s wall=%.3f cpu=%.3f rss_kb=%ld out_bytes=%lld portal_cpu=%.3f portal_rss_kb=%ld%s\n",
                   phase, wall, cpuOf(pid) - mCpu, statusKb(pid, "VmHWM:"),
                   restored >= 0 ? restored : sizeOf(mB.mState.path() + "/cloud").second - mStored,
                   cpuOf(mB.mPortal->pid()) - mPortalCpu, statusKb(mB.mPortal->pid(), "VmHWM:"), extra);
            fflush(stdout);
        }

    private:
        Bench& mB;
        Steady::time_point mStart;
        double mCpu, mPortalCpu;
        long long mStored;
    };

    void expectOk(const wirebytes::Response& r, const char* what) {
        if (r.code != 200) fail(std::string(what) + ": " + std::to_string(r.code) + " " + r.body);
    }
    // Reads the daemon's output (a full terminal would stop it) and waits a little.
    // since: the phase's start; the daemon's API is asked about every
    // twentieth of the time so far (50 ms to a second), so the asking
    // costs the daemon little CPU however long a phase takes.
    void pause(Steady::time_point since = Steady::now()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count() / 20;
        mDaemon->expect("\x01 none", std::chrono::milliseconds(std::max<long long>(50, std::min<long long>(1000, ms))));
    }
    int ends() { return eventsOf(*mApi, "BackupEndedLog") + eventsOf(*mApi, "BackupFailedLog"); }
    DataSet task(const char* name) {
        DataSet tasks = get(*mApi, "/proc/bgtasks");
        DataSet found;
        if (tasks == DataSet::NullDataSet) return found;
        for (int i = 0; i < tasks.length(); ++i)
            if (item(tasks.get(i), "name") == name) found = tasks.get(i);
        return found;
    }

    std::string mEncryption;
    TempDir mState;
    std::unique_ptr<portalprogram::Program> mPortal;
    DaemonDirs mDirs;
    std::unique_ptr<PtyProcess> mDaemon;
    // A daemon under a wrapper (valgrind) is many times slower.
    std::chrono::seconds mWait = setting("ZYLOR_BENCH_WRAPPER") != nullptr ? kWait * 20 : kWait;
    std::unique_ptr<ApiClient> mApi;
};

}  // namespace

int main(int argc, char** argv) {
    std::string data, changeFrom, changeTo, encryption = "Default", replyDelayMs, steps = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--data") data = argv[i + 1];
        else if (a == "--change") changeFrom = argv[i + 1];
        else if (a == "--changed-name") changeTo = argv[i + 1];
        else if (a == "--encryption") encryption = argv[i + 1];
        else if (a == "--reply-delay") replyDelayMs = argv[i + 1];
        else if (a == "--steps") steps = argv[i + 1];
        else fail("unknown option " + a);
    }
    if (data.empty() || (steps != "all" && steps != "short")) {
        fprintf(stderr,
                "usage: %s --data DIR [--change FILE --changed-name NAME-IN-DIR] [--encryption Default|None]"
                " [--reply-delay MS] [--steps all|short]\n",
                argv[0]);
        return 2;
    }
    if (!apitest::privateNetwork()) fail("no network namespace (run as root)");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Bench bench(encryption, replyDelayMs);
    // Hard links: the share costs nothing to make and the data set stays as it is
    // (the restore writes into an emptied share).
    run("cp -al '" + data + "' '" + bench.share() + "'");
    std::pair<long long, long long> size = sizeOf(bench.share());
    printf("SET files=%lld bytes=%lld\n", size.first, size.second);
    bench.start();
    bench.backup("backup");
    if (!changeFrom.empty()) {
        run("cp --remove-destination '" + changeFrom + "' '" + bench.share() + "/" + changeTo + "'");
        bench.backup("change");
    } else {
        bench.backup("unchanged");
        if (steps == "all") {
            // The cache cleared (as after a new disk or a lost cache): the
            // backup rebuilds it from the portal and reads every file once to
            // compare it with its stored version, sending nothing.
            bench.clearCache();
            bench.backup("rebuilt");
        }
    }
    std::string expected = bench.root() + "/expected";
    bench.restore(expected, steps == "short");
    bool same = system(("diff -r -q --no-dereference -x .zylor '" + expected + "' '" + bench.share() + "'").c_str()) == 0;
    printf("VERIFY %s\n", same ? "identical" : "DIFFERENT");
    bench.stop();
    return same ? 0 : 1;
}
