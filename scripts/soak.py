#!/usr/bin/env python3
"""soak.py: backup and restore cycles of the running daemon against the test
portal program on a changing tree, with faults injected at the portal. Run
through scripts/soak.sh, which builds and gives it a network namespace.

Each cycle changes the share (a seeded generator: files added, changed,
grown, truncated, renamed, deleted, folders made and removed), copies it,
backs it up (now and then with a fault at the portal: an error tag, a reply
held or delayed past the daemon's wait, the link dropped), and when the
backup completed empties the share and restores its snapshot (now and then
with a fault too, then once more without), and compares the restored tree
with the copy: contents, links, modes and file times (a link that moving
folders made lead out of the share is refused by the restore, which then
ends Failed: the rest must be whole). After a failed backup
the next one runs without a fault and must complete. The daemon's RSS and
open descriptors are sampled every cycle; the figures and a verdict come at
the end. Exit status 0 when every cycle held, 1 when one did not (each
problem is named at the end), 2 for a wrong command line.

With --memory it is the memory bench instead: each cycle a few small
changes, a backup and a listing of the snapshots, no faults and no restore;
the daemon's RSS is shown by hundreds of cycles, and the verdict holds it to
--rss-bound kB of growth from the end of the warm-up (--warm-up cycles: the
registry of background tasks fills with the newest 200 ended runs) to the
last cycle. --wrap runs the
daemon under a heap profiler, e.g. --wrap "valgrind --tool=massif
--massif-out-file=/tmp/zylord.massif" (its RSS is then the profiler's).
"""

import argparse
import collections
import importlib.machinery
import importlib.util
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def load_zylorctl():
    loader = importlib.machinery.SourceFileLoader("zylorctl", os.path.join(HERE, "zylorctl"))
    module_spec = importlib.util.spec_from_loader("zylorctl", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


ctl = load_zylorctl()

SHARE = "soak"
BASE_TIME = 1700000000

# Message types a backup sends, and those of a restore.
BACKUP_TYPES = {30: "Block Put", 50: "Start File Transaction", 60: "Get Missing Chunks",
                70: "Commit File Transaction", 90: "Start Snapshot", 100: "End Snapshot",
                110: "Get Current Snapshot", 120: "Delete File", 190: "Delete Files List"}
HUNG = ("timed out", "not ended after a stop request", "daemon gone")
RESTORE_TYPES = {40: "Block Get", 130: "Get Metadata", 170: "GZip Full List", 180: "GZip List",
                 150: "List Snapshots"}


# ---- the changing tree ------------------------------------------------------

class Tree:
    """The share's files as the generator keeps them; every change stamps
    the time of the cycle, so that no change hides behind an equal size and
    time."""

    NAMES = ["report", "notes", "Fotos 2026", "café", "data", "ünïcode – 名前", "a b c",
             "archive", "log", "x"]
    EXTS = [".txt", ".bin", ".dat", "", ".jpg", ".csv"]

    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.serial = 0
        self.stamp = BASE_TIME

    def path(self, rel):
        return os.path.join(self.root, rel)

    def entries(self):
        files, dirs, links = [], [], []
        for top, ds, fs in os.walk(self.root):
            if top == self.root and ".zylor" in ds:
                ds.remove(".zylor")
            rel = os.path.relpath(top, self.root)
            for d in ds:
                p = os.path.normpath(os.path.join(rel, d))
                (links if os.path.islink(self.path(p)) else dirs).append(p)
            for f in fs:
                p = os.path.normpath(os.path.join(rel, f))
                (links if os.path.islink(self.path(p)) else files).append(p)
        return sorted(files), sorted(dirs), sorted(links)

    def new_name(self):
        self.serial += 1
        return "%s %d%s" % (self.rng.choice(self.NAMES), self.serial, self.rng.choice(self.EXTS))

    def some_dir(self, dirs):
        return self.rng.choice(dirs + ["."] * 3)

    def data(self, size):
        kind = self.rng.random()
        if kind < 0.5:
            return self.rng.randbytes(size)
        # Text repeats, as documents do: compresses, and chunks repeat.
        line = ("line %d of %s\n" % (self.rng.randrange(1000), self.rng.choice(self.NAMES))).encode()
        return (line * (size // len(line) + 1))[:size]

    def size(self):
        r = self.rng.random()
        if r < 0.15:
            return 0 if self.rng.random() < 0.3 else self.rng.randrange(1, 64)
        if r < 0.75:
            return self.rng.randrange(64, 16 * 1024)
        if r < 0.95:
            return self.rng.randrange(16 * 1024, 512 * 1024)
        return self.rng.randrange(512 * 1024, 3 * 1024 * 1024)

    def touch(self, rel):
        self.stamp += 1
        os.utime(self.path(rel), (self.stamp, self.stamp), follow_symlinks=False)

    def write(self, rel, data, mode=None):
        with open(self.path(rel), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.path(rel), mode)
        self.touch(rel)

    def populate(self, files):
        for _ in range(files // 10):
            self.op_mkdir(*self.entries())
        for _ in range(files):
            self.op_add(*self.entries())

    # Each op takes the current files, folders and links; returns its name.
    def op_add(self, files, dirs, links):
        rel = os.path.normpath(os.path.join(self.some_dir(dirs), self.new_name()))
        self.write(rel, self.data(self.size()), self.rng.choice([0o644, 0o600, 0o755, 0o640]))
        return "add"

    def op_change(self, files, dirs, links):
        if not files:
            return None
        rel = self.rng.choice(files)
        with open(self.path(rel), "r+b") as f:
            size = os.fstat(f.fileno()).st_size
            at = self.rng.randrange(size + 1)
            f.seek(at)
            f.write(self.rng.randbytes(self.rng.randrange(1, 4096)))
        self.touch(rel)
        return "change"

    def op_grow(self, files, dirs, links):
        if not files:
            return None
        rel = self.rng.choice(files)
        with open(self.path(rel), "ab") as f:
            f.write(self.data(self.rng.randrange(1, 200 * 1024)))
        self.touch(rel)
        return "grow"

    def op_truncate(self, files, dirs, links):
        if not files:
            return None
        rel = self.rng.choice(files)
        size = os.path.getsize(self.path(rel))
        os.truncate(self.path(rel), self.rng.randrange(size + 1) if size else 0)
        self.touch(rel)
        return "truncate"

    def op_rename(self, files, dirs, links):
        pool = files + dirs
        if not pool:
            return None
        rel = self.rng.choice(pool)
        target_dir = self.some_dir([d for d in dirs if not (d + "/").startswith(rel + "/")])
        to = os.path.normpath(os.path.join(target_dir, self.new_name()))
        os.rename(self.path(rel), self.path(to))
        return "rename folder" if rel in dirs else "rename"

    def op_delete(self, files, dirs, links):
        pool = files + links
        if not pool:
            return None
        os.unlink(self.path(self.rng.choice(pool)))
        return "delete"

    def op_mkdir(self, files, dirs, links):
        rel = os.path.normpath(os.path.join(self.some_dir(dirs), "folder %d" % (self.serial + 1)))
        self.serial += 1
        os.mkdir(self.path(rel), self.rng.choice([0o755, 0o750, 0o700]))
        return "mkdir"

    def op_rmdir(self, files, dirs, links):
        if not dirs:
            return None
        shutil.rmtree(self.path(self.rng.choice(dirs)))
        return "rmdir"

    def op_chmod(self, files, dirs, links):
        if not files:
            return None
        rel = self.rng.choice(files)
        os.chmod(self.path(rel), self.rng.choice([0o644, 0o600, 0o755, 0o444]))
        return "chmod"

    def op_link(self, files, dirs, links):
        if not files:
            return None
        # Anywhere, to a file anywhere, by a relative path: a later move of a
        # folder may leave it dangling or leading out of the share, which a
        # restore refuses (see leaves_share).
        rel = os.path.normpath(os.path.join(self.some_dir(dirs), self.new_name()))
        target = os.path.relpath(self.path(self.rng.choice(files)), os.path.dirname(self.path(rel)))
        os.symlink(target, self.path(rel))
        self.touch(rel)
        return "link"

    OPS = [(op_add, 30), (op_change, 20), (op_grow, 8), (op_truncate, 8), (op_rename, 8),
           (op_delete, 12), (op_mkdir, 4), (op_rmdir, 2), (op_chmod, 5), (op_link, 3)]

    def mutate(self, count):
        done = collections.Counter()
        ops = [o for o, _ in self.OPS]
        weights = [w for _, w in self.OPS]
        while sum(done.values()) < count:
            name = self.rng.choices(ops, weights)[0](self, *self.entries())
            if name:
                done[name] += 1
        # Folders last: their entries moved their times.
        for d in self.entries()[1]:
            self.touch(d)
        return done


# ---- comparing trees ---------------------------------------------------------

def listing(root):
    """Every entry but .zylor: type and mode; size and time of files and
    links; target of links."""
    out = []
    for top, ds, fs in os.walk(root):
        if top == root and ".zylor" in ds:
            ds.remove(".zylor")
        for name in ds + fs:
            p = os.path.join(top, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISDIR(st.st_mode):
                out.append("%s|d|%o" % (rel, stat.S_IMODE(st.st_mode)))
            elif stat.S_ISLNK(st.st_mode):
                out.append("%s|l|%s|%d" % (rel, os.readlink(p), int(st.st_mtime)))
            else:
                out.append("%s|f|%o|%d|%d" % (rel, stat.S_IMODE(st.st_mode), st.st_size, int(st.st_mtime)))
    return sorted(out)


def leaves_share(rel, target):
    """Whether the link rel (relative to the share) leads out of it, read by
    its text alone as the daemon's restore reads it: such a link fails its
    file and is not restored."""
    if not target or target.startswith("/"):
        return True
    depth = 0
    for part in (os.path.dirname(rel) + "/" + target).split("/"):
        if part in ("", "."):
            continue
        depth += -1 if part == ".." else 1
        if depth < 0:
            return True
    return False


def links_leaving(root):
    out = []
    for top, ds, fs in os.walk(root):
        for name in ds + fs:
            p = os.path.join(top, name)
            if os.path.islink(p) and leaves_share(os.path.relpath(p, root), os.readlink(p)):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def differences(expected, actual):
    diff = subprocess.run(["diff", "-r", "--no-dereference", "-x", ".zylor", expected, actual],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode("utf-8", "replace")
    a, b = listing(expected), listing(actual)
    if a != b:
        sa, sb = set(a), set(b)
        diff += "".join("listing, backed up only: %s\n" % x for x in sorted(sa - sb)[:20])
        diff += "".join("listing, restored only:  %s\n" % x for x in sorted(sb - sa)[:20])
    return diff


def empty_share(root):
    for name in os.listdir(root):
        if name == ".zylor":
            continue
        p = os.path.join(root, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


def copy_tree(src, dst):
    subprocess.run(["cp", "-a", src, dst], check=True)
    shutil.rmtree(os.path.join(dst, ".zylor"), ignore_errors=True)


# ---- the processes -----------------------------------------------------------

def sample(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.share = os.path.join(self.work, "storage", SHARE)
        self.portal_dir = os.path.join(self.work, "portal")
        self.copies = os.path.join(self.work, "copies")
        self.portal = self.daemon = None
        self.rng = random.Random(args.seed * 7919 + 1)
        self.failures = collections.Counter()
        self.faults = collections.Counter()
        self.problems = []
        self.samples = []
        self.identical = self.restores = 0
        self.began = time.monotonic()
        self.link_waits = []
        self.refused_links = []

    def log(self, text):
        print(text, flush=True)

    def start(self):
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        for d in ("db", "pid", "bin", "etc", "storage", "copies"):
            os.makedirs(os.path.join(self.work, d))
        shutil.copy(os.path.join(REPO, "nas/device/tests/zylor-conf-access"), os.path.join(self.work, "bin"))
        with open(os.path.join(self.work, "dev_params"), "w") as f:
            f.write("board_id=Duobay_M\nsn=SN0001\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n")
        os.makedirs(self.share)
        self.tree = Tree(self.share, self.args.seed)
        self.tree.populate(self.args.files)

        self.portal = subprocess.Popen(
            [self.args.testportal, "--state", self.portal_dir, "--port", "995", "--name", "127.0.0.1",
             "--account", "soak:soak-password:soak-passphrase"],
            stdout=open(os.path.join(self.work, "portal.log"), "w"), stderr=subprocess.STDOUT)
        self.await_true(lambda: os.path.exists(os.path.join(self.portal_dir, "port")), 20,
                        "the test portal did not start")
        os.symlink(os.path.join(REPO, "data/etc/schema.xml"), os.path.join(self.work, "etc/schema.xml"))
        shutil.copy(os.path.join(self.portal_dir, "trustedCAs.pem"), os.path.join(self.work, "etc"))
        env = dict(os.environ, ZYLOR_ETCDIR=os.path.join(self.work, "etc"),
                   ZYLOR_DBDIR=os.path.join(self.work, "db"), ZYLOR_PIDDIR=os.path.join(self.work, "pid"),
                   ZYLOR_BINDIR=os.path.join(self.work, "bin"),
                   ZYLOR_STORAGEDIR=os.path.join(self.work, "storage"),
                   ZYLOR_DEV_PARAMS=os.path.join(self.work, "dev_params"),
                   ZYLOR_PORTAL_REPLY_WAIT=str(self.args.reply_wait))
        self.daemon = subprocess.Popen(self.args.wrap.split() + [self.args.zylord], env=env,
                                       stdout=open(os.path.join(self.work, "daemon.log"), "w"),
                                       stderr=subprocess.STDOUT)

        def api_up():
            try:
                self.api = ctl.Api()
                return self.api.get("/config/device/hostname") is not None
            except SystemExit:
                return False
        self.await_true(api_up, 30, "the daemon's API does not answer")
        ns = argparse.Namespace(if_unset=False, server="127.0.0.1", user="soak", password="soak-password",
                                dir=[SHARE], every_hours=24, mode="Passphrase", passphrase="soak-passphrase",
                                timeout=120)
        ctl.cmd_setup(self.api, ns)
        if ctl.cmd_ready(self.api, ns) != 0:
            raise SystemExit("soak: the backup folder was not attached")

    def await_true(self, check, seconds, why):
        deadline = time.monotonic() + seconds
        while not check():
            if time.monotonic() > deadline or (self.daemon and self.daemon.poll() is not None):
                raise SystemExit("soak: " + why)
            time.sleep(0.1)

    def stop(self):
        code = None
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                code = self.daemon.wait(60)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
                code = "killed: did not end within 60 s of SIGTERM"
        if self.portal and self.portal.poll() is None:
            self.portal.send_signal(signal.SIGTERM)
            self.portal.wait(30)
        return code

    def set_faults(self, rule):
        tmp = os.path.join(self.portal_dir, "faults.tmp")
        with open(tmp, "w") as f:
            f.write("clear\n" + (rule + "\n" if rule else ""))
        os.rename(tmp, os.path.join(self.portal_dir, "faults.next"))

    def pick_fault(self, types):
        tag = self.rng.choice(sorted(types))
        action = self.rng.choice(self.args.actions)
        if action == "delay":
            action = "delay=%d" % (self.args.reply_wait * 1000 + 1500)
        if action == "error=1001" and tag not in (50, 70):
            action = "error=1002"
        return "%d:%d:%s" % (tag, self.rng.randrange(1, 4), action), "%s %s" % (types[tag], action)

    def await_ready(self):
        """Seconds until /proc/backup/status reads "OK", None past the limit."""
        begun = time.monotonic()
        while time.monotonic() - begun < self.args.ready_timeout:
            if ctl.item(self.api.get("/proc/backup/status"), "desc") == "OK":
                return time.monotonic() - begun
            time.sleep(0.2)
        return None

    def idle(self):
        for _ in range(1200):
            running = [t for kind in ("Backup", "Restore") for t in ctl.tasks_named(self.api, kind)
                       if ctl.item(t, "status") not in ctl.ENDED]
            if not running:
                return True
            time.sleep(0.1)
        return False

    def run_task(self, kind, start, stalled=False):
        """Starts a backup or restore and waits for its end: its status and
        the last result text. A run the portal stalls (a reply held) waits
        for the reply as long as the connection lives: after --stall seconds
        it gets a stop request, which must end it within a minute."""
        after = ctl.newest_id(self.api, kind)
        start()
        begun = time.monotonic()
        deadline = begun + self.args.run_timeout
        stopped = False
        while time.monotonic() < deadline:
            if stalled and not stopped and time.monotonic() - begun > self.args.stall:
                self.api.command("/status/sync", "cancel" if kind == "Backup" else "restorecancel")
                stopped = True
                deadline = time.monotonic() + 60
            for t in ctl.tasks_named(self.api, kind):
                if int(ctl.item(t, "id", "0") or 0) > after and ctl.item(t, "status") in ctl.ENDED:
                    history = self.api.get("/proc/backup/history") or {}
                    return ctl.item(t, "status"), ctl.item(history, "syncLastStatus/lastSyncResult")
            if self.daemon.poll() is not None:
                return "daemon gone", ""
            time.sleep(0.1)
        return "not ended after a stop request" if stopped else "timed out", ""

    def backup(self, stalled):
        return self.run_task("Backup", lambda: self.api.command("/status/sync", "start"), stalled)

    def restore(self, snapshot, stalled=False):
        params = ctl.obj("", ctl.att("overwrite", ctl.val("Overwrite")), ctl.att("snapshotID", ctl.val(snapshot)))
        return self.run_task("Restore", lambda: self.api.command("/status/sync", "restorestart", params), stalled)

    def problem(self, cycle, text):
        self.problems.append("cycle %d: %s" % (cycle, text))
        self.log("  PROBLEM: " + text)

    def cycle(self, n, previous_failed):
        problems = len(self.problems)
        if not self.idle():
            self.problem(n, "a run did not end before the cycle")
        changes = self.tree.mutate(self.rng.randrange(1, self.args.changes + 1))
        copy = os.path.join(self.copies, "cycle-%04d" % n)
        copy_tree(self.share, copy)
        fault = None
        if not previous_failed and self.rng.random() < self.args.fault_rate:
            rule, fault = self.pick_fault(BACKUP_TYPES)
            self.set_faults(rule)
            self.faults[fault] += 1
        # A dropped link comes back after the connector's retry delay; a
        # backup asked for before fails as the portal is unreachable, so the
        # cycle waits for the folder to be ready again.
        waited = self.await_ready()
        if waited is None:
            self.problem(n, "the backup folder is not ready %d s after the cycle began" % self.args.ready_timeout)
        elif waited >= 1:
            self.link_waits.append(waited)
        before = [ctl.item(s, "id") for s in ctl.snapshots_of(self.api)]
        status, result = self.backup(bool(fault) and fault.endswith(" hold"))
        self.set_faults(None)
        line = "cycle %d: %s; backup%s: %s (%s)" % (
            n, ", ".join("%s %d" % kv for kv in sorted(changes.items())),
            " with " + fault if fault else "", status, result)
        failed = status != "Completed"
        if status in HUNG:
            self.problem(n, "backup: " + status)
        if failed:
            self.failures["backup %s: %s" % ("faulted" if fault else "unfaulted", result or status)] += 1
            if not fault:
                self.problem(n, "backup without a fault: %s (%s)" % (status, result))
        if not failed:
            after = [ctl.item(s, "id") for s in ctl.snapshots_of(self.api)]
            new = [s for s in after if s not in before]
            if len(new) != 1:
                self.problem(n, "a completed backup made %d snapshots" % len(new))
            else:
                line += "; " + self.check_restore(n, new[0], copy)
        self.log(line)
        # A copy that showed a problem stays for a look.
        if not self.args.keep_copies and len(self.problems) == problems:
            shutil.rmtree(copy)
        rss, fds = sample(self.daemon.pid)
        self.samples.append((rss, fds))
        return failed

    def memory_cycle(self, n):
        """A few small changes, a backup and a snapshot listing; the RSS
        after it."""
        if not self.idle():
            self.problem(n, "a run did not end before the cycle")
        self.tree.mutate(self.rng.randrange(1, self.args.changes + 1))
        status, result = self.backup(False)
        if status != "Completed":
            self.problem(n, "backup: %s (%s)" % (status, result))
        listed = ctl.snapshots_of(self.api)
        if status == "Completed" and len(listed) != n:
            self.problem(n, "%d snapshots listed after %d backups" % (len(listed), n))
        rss, fds = sample(self.daemon.pid)
        self.samples.append((rss, fds))
        if n % 100 == 0:
            self.log("after %4d backups and listings: RSS %6d kB, %d descriptors, %d snapshots, %.0f s" % (
                n, rss, fds, len(listed), time.monotonic() - self.began))

    def memory_report(self, cycles, exit_code):
        print("\n==== memory bench figures")
        took = time.monotonic() - self.began
        print("cycles: %d (%d files at the start, at most %d changes a cycle), %.0f s, %.2f s a cycle" % (
            cycles, self.args.files, self.args.changes, took, took / max(cycles, 1)))
        rss = [s[0] for s in self.samples]
        fds = [s[1] for s in self.samples]
        hundreds = [(n, rss[n - 1], fds[n - 1]) for n in range(100, len(rss) + 1, 100)]
        if rss:
            print("RSS kB: after the first backup %d, last %d, max %d" % (rss[0], rss[-1], max(rss)))
            for n, r, f in hundreds:
                print("  %5d  %6d kB  %.1f MiB  %d descriptors" % (n, r, r / 1024.0, f))
        verdict = []
        warm = self.args.warm_up
        if len(rss) > warm:
            # Past the warm-up: caches, pools, the records of ended runs up
            # to their limit.
            later = rss[warm - 1:]
            growth = rss[-1] - rss[warm - 1]
            print("after the warm-up of %d: from %d kB, last %d kB, lowest %d, highest %d; "
                  "growth %d kB (bound %d kB)" % (warm, rss[warm - 1], rss[-1], min(later), max(later),
                                                  growth, self.args.rss_bound))
            over = max(later) - rss[warm - 1] > self.args.rss_bound
            verdict.append("RSS %s" % ("GROWS" if over else "flat within the bound"))
            if over:
                self.problems.append("RSS grew %d kB past the warm-up of %d backups" % (
                    max(later) - rss[warm - 1], warm))
        self.verdict(exit_code, verdict, "too few cycles")

    def check_restore(self, n, snapshot, copy):
        # Links of the backed-up tree that lead out of the share are refused,
        # each failing its file: the restore then ends Failed, and the rest of
        # the tree must be there whole.
        leaving = links_leaving(copy)
        expected = "Failed" if leaving else "Completed"
        fault = None
        if self.rng.random() < self.args.fault_rate / 2:
            rule, fault = self.pick_fault(RESTORE_TYPES)
            self.set_faults(rule)
            self.faults["restore: " + fault] += 1
        empty_share(self.share)
        status, _ = self.restore(snapshot, bool(fault) and fault.endswith(" hold"))
        self.set_faults(None)
        text = "restore%s: %s" % (" with " + fault if fault else "", status)
        if leaving:
            text += " (%d links leave the share)" % len(leaving)
        if status in HUNG:
            self.problem(n, "restore: " + status)
        # A faulted restore that did not complete is tried again: its own
        # failure may hide behind the refused links'.
        if status != expected or (fault and status != "Completed"):
            if status != expected:
                self.failures["restore %s: %s" % ("faulted" if fault else "unfaulted", status)] += 1
                if not fault:
                    self.problem(n, "restore without a fault: %s" % status)
            if not self.idle():
                self.problem(n, "the failed restore did not end")
            if self.await_ready() is None:
                self.problem(n, "the backup folder is not ready after the failed restore")
            empty_share(self.share)
            status, _ = self.restore(snapshot)
            text += ", again: %s" % status
            if status != expected:
                self.problem(n, "the restore after a failed one: %s" % status)
        if leaving:
            self.refused_links.append(len(leaving))
            for rel in leaving:
                os.unlink(os.path.join(copy, rel))
        self.restores += 1
        diff = differences(copy, self.share)
        if diff:
            self.problem(n, "restore differs from the backed-up tree:\n" + diff[:3000])
            text += ", DIFFERS"
        else:
            self.identical += 1
            text += ", identical"
        return text

    def report(self, cycles, exit_code):
        rss = [s[0] for s in self.samples]
        fds = [s[1] for s in self.samples]
        print("\n==== soak figures")
        took = time.monotonic() - self.began
        print("cycles: %d (seed %d, %d files at the start), %.0f s, %.1f s a cycle" % (
            cycles, self.args.seed, self.args.files, took, took / max(cycles, 1)))
        files, dirs, links = self.tree.entries() if hasattr(self, "tree") else ([], [], [])
        print("tree at the end: %d files, %d folders, %d links" % (len(files), len(dirs), len(links)))
        print("faults injected: %d" % sum(self.faults.values()))
        for k, v in sorted(self.faults.items()):
            print("  %3d  %s" % (v, k))
        print("failures by kind: %d" % sum(self.failures.values()))
        for k, v in sorted(self.failures.items()):
            print("  %3d  %s" % (v, k))
        print("restores identical: %d of %d" % (self.identical, self.restores))
        if self.refused_links:
            print("restores with links leading out of the share (refused, as they must be): %d, "
                  "%d links in all" % (len(self.refused_links), sum(self.refused_links)))
        if self.link_waits:
            print("waits for the backup folder to be ready again: %d, longest %.0f s" % (
                len(self.link_waits), max(self.link_waits)))
        verdict = []
        if rss:
            # Growth: the last quarter's median against the second quarter's,
            # past the warm-up of caches and pools.
            q = max(1, len(rss) // 4)
            early = sorted(rss[q:2 * q])[len(rss[q:2 * q]) // 2] if len(rss) >= 4 else rss[0]
            late = sorted(rss[-q:])[len(rss[-q:]) // 2]
            print("RSS kB: first %d, last %d, max %d; median second quarter %d, last quarter %d" % (
                rss[0], rss[-1], max(rss), early, late))
            # Descriptors: the backup link and its caches come and go with
            # the idle close, so the highest of each quarter are compared.
            fds_early = max(fds[q:2 * q]) if len(fds) >= 4 else fds[0]
            print("descriptors: first %d, last %d, max %d; highest second quarter %d, last quarter %d" % (
                fds[0], fds[-1], max(fds), fds_early, max(fds[-q:])))
            grew_rss = late > early * 1.10 + 2048
            grew_fds = max(fds[-q:]) > fds_early + 2
            verdict.append("RSS %s" % ("GROWS" if grew_rss else "steady"))
            verdict.append("descriptors %s" % ("GROW" if grew_fds else "steady"))
            if grew_rss or grew_fds:
                self.problems.append("growth: " + ", ".join(verdict))
        self.verdict(exit_code, verdict, "no samples")

    def verdict(self, exit_code, verdict, none):
        print("daemon exit after SIGTERM: %s" % exit_code)
        if exit_code != 0:
            self.problems.append("the daemon's exit status after SIGTERM: %s" % exit_code)
        print("verdict: %s; %s" % (", ".join(verdict) or none,
                                   "no problem" if not self.problems else "%d problems" % len(self.problems)))
        for p in self.problems:
            print("  " + p.split("\n")[0])


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.strip(), formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cycles", type=int, default=200, help="cycles to run (default %(default)s; Ctrl-C ends the soak after the cycle under way)")
    ap.add_argument("--seed", type=int, default=1,
                    help="seed of the tree's changes and of the faults: the same seed, the same soak "
                         "(default %(default)s)")
    ap.add_argument("--files", type=int, default=150, help="files of the first tree (default %(default)s)")
    ap.add_argument("--changes", type=int, default=12, help="most changes between two cycles (default %(default)s)")
    ap.add_argument("--fault-rate", type=float, default=0.3, help="share of backups with a fault, 0 to 1 (default %(default)s)")
    ap.add_argument("--actions", type=lambda t: t.split(","),
                    default=["error=1500", "error=5", "error=1001", "hold", "delay", "drop"],
                    help="the fault actions to draw from, comma-separated (default: all, "
                         "error=1500,error=5,error=1001,hold,delay,drop)")
    ap.add_argument("--reply-wait", type=int, default=3,
                    help="seconds the daemon waits for the portal's reply to a query (its "
                         "ZYLOR_PORTAL_REPLY_WAIT; default %(default)s)")
    ap.add_argument("--run-timeout", type=float, default=600,
                    help="seconds a cycle waits for a backup or restore to end before it counts as hung "
                         "(default %(default)s)")
    ap.add_argument("--ready-timeout", type=float, default=300,
                    help="seconds a cycle waits for the backup folder to be ready (default %(default)s)")
    ap.add_argument("--stall", type=float, default=15, help="seconds a stalled run gets before its stop request (default %(default)s)")
    ap.add_argument("--work", default=os.path.join("/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp",
                                                   "zylor-soak"),
                    help="the work folder, emptied at the start: the share, its copies, the daemon's "
                         "and the portal's folders and logs (default %(default)s)")
    ap.add_argument("--keep-copies", action="store_true", help="keep every cycle's copy")
    ap.add_argument("--memory", action="store_true",
                    help="the memory bench: backups and snapshot listings only, RSS by hundreds")
    ap.add_argument("--rss-bound", type=int, default=1024,
                    help="kB the RSS may grow past the warm-up (--memory; default %(default)s)")
    ap.add_argument("--warm-up", type=int, default=200, help="cycles of warm-up (--memory; default %(default)s)")
    ap.add_argument("--wrap", default="", help="a command the daemon runs under (a heap profiler; default: none)")
    ap.add_argument("--zylord", required=True, help="the daemon to run (scripts/soak.sh gives the one it built)")
    ap.add_argument("--testportal", required=True,
                    help="the test portal program to run (scripts/soak.sh gives the one it built)")
    args = ap.parse_args()
    if args.memory:
        args.fault_rate = 0

    soak = Soak(args)
    done = 0
    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    try:
        soak.start()
        previous_failed = False
        for n in range(1, args.cycles + 1):
            if stopping:
                break
            try:
                if args.memory:
                    soak.memory_cycle(n)
                else:
                    previous_failed = soak.cycle(n, previous_failed)
            except (OSError, SystemExit) as e:
                # The local API not answering (a blocked main loop) ends the soak.
                soak.problems.append("cycle %d: the daemon's API: %s" % (n, e or "no answer"))
                soak.log("  PROBLEM: the daemon's API: %s" % (e or "no answer"))
                done = n
                break
            done = n
            if soak.daemon.poll() is not None:
                soak.problems.append("the daemon ended with %s" % soak.daemon.returncode)
                break
    finally:
        code = soak.stop()
    if args.memory:
        soak.memory_report(done, code)
    else:
        soak.report(done, code)
    print("daemon log: %s/daemon.log" % soak.work)
    return 0 if not soak.problems else 1


if __name__ == "__main__":
    sys.exit(main())
