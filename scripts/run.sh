#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground on
# the embedded default: the schema and certificates of data/etc and a run
# folder (ZYLOR_RUN_DIR, default .run/) that stands in for the appliance's
# store, working copy, helper programs and storage. SIGTERM (or Ctrl-C) stops
# it; the daemon and the test portal end with the script however it ends,
# and what a killed run left on its folder the next start ends. A daemon
# that stops by itself, or is stopped from outside (a SIGTERM of its own, a
# reset to defaults), ends the script with its status and its reason; 1
# when that cut the main job short.
# ZYLOR_JOBS sets how many jobs build at once (default: one per processor).
#
# Beside it runs the test portal (zylor-testportal) on loopback at the
# portal's port, 995, with the account "demo" (password "demo-password"),
# its state in the run folder. On a first start the script makes a small
# sample share (storage/sample), gives the daemon the portal account and
# the backup selection in one step through its local API, waits until the
# daemon has attached its encrypted backup folder, runs a first backup,
# prints its progress and its snapshot, and the commands to list snapshots,
# restore and compare. A later start keeps everything: the same account,
# folder and snapshots. Port 995 needs root: as root both run on this
# machine's loopback; otherwise the script runs them in a private user and
# network namespace of its own (ZYLOR_RUN_PORTAL=0: the daemon alone).
# Either way the daemon's command line (port 8000, which asks for no login)
# and the test portal listen on loopback (127.0.0.1) alone.
#
# ZYLOR_RUN_ZYLORD and ZYLOR_RUN_TESTPORTAL name binaries built elsewhere:
# with both set nothing is installed or built.
#
# Logs, each kept under ZYLOR_RUN_LOG_BYTES (default 32 MiB) with the one
# before it beside it (NAME.1), so at most twice that each: the daemon's
# output in logs/zylord.log of the run folder when the script's own output
# is not a terminal (on a terminal it is shown there), the test portal's
# in portal/output.log and its transcript in portal/transcript.log.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  # The comment above, and how to run it and the tests.
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  cat <<'EOF'

Usage: bash scripts/run.sh [DAEMON ARGUMENTS]
       ZYLOR_RUN_DIR=FOLDER bash scripts/run.sh   (a run folder of its own)

Variables: ZYLOR_RUN_DIR, ZYLOR_JOBS, ZYLOR_RUN_PORTAL, ZYLOR_RUN_BUILD_DIR,
ZYLOR_RUN_ZYLORD, ZYLOR_RUN_TESTPORTAL, ZYLOR_RUN_LOG_BYTES (above). The
tests: bash scripts/test.sh

What to try once it runs: README.md. The script, its run folder and its
variables in full: docs/run.md; zylorctl: docs/zylorctl.md.
EOF
  exit 0
fi

log_bytes=${ZYLOR_RUN_LOG_BYTES:-$((32 << 20))}
if ! [[ "$log_bytes" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZYLOR_RUN_LOG_BYTES must be a positive number of bytes, not '$log_bytes'" >&2
  exit 2
fi

prebuilt=
[[ -n "${ZYLOR_RUN_ZYLORD:-}" && -n "${ZYLOR_RUN_TESTPORTAL:-}" ]] && prebuilt=1
if [[ -z "$prebuilt" ]]; then
  jobs=${ZYLOR_JOBS:-$(nproc)}
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "ZYLOR_JOBS must be a positive number, not '$jobs'" >&2
    exit 2
  fi
fi

# The state letter and the parent of process $1 ("R 123") in proc_state,
# from /proc; empty when it is gone.
proc_state() {
  local stat rest
  proc_state=
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  rest=${stat#* }
  proc_state="${stat%% *} ${rest%% *}"
}
# Whether process $1 is a child of ours that has not ended. The shell reaps
# an ended child by itself, and its id may then be another process's: that
# one is never signalled, nor waited on, as ours.
running_child() {
  proc_state "$1"
  [[ "$proc_state" == *" $$" && "$proc_state" != Z* ]]
}
root=${ZYLOR_RUN_DIR:-$repo/.run}
mkdir -p "$root"
root=$(cd "$root" && pwd)
# One run to a folder: a second one would take the first's portal files and
# store. The lock lasts while this script or a process it started (which
# inherits it) runs. It is taken before the namespaces below are made: from
# inside new ones the processes a killed run left in its own can't be seen.
# The processes that hold the run folder's lock open, "PID (NAME)" a line
# (ours closed first, so that neither we nor find are among them).
lock_holders() {
  local link pid
  { find /proc/[0-9]*/fd -maxdepth 1 -lname "$root/run.lock" 2>/dev/null || true; } | while read -r link; do
    pid=${link#/proc/}; pid=${pid%%/*}
    echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
  done | sort -un
}
# Takes the lock, waiting at most $1 seconds; false when it is still held.
take_lock() {
  exec {lock}> "$root/run.lock"
  flock -w "$1" "$lock" {claim}>&- && return 0
  exec {lock}>&-
  return 1
}
if [[ -n "${ZYLOR_RUN_LOCK_FD:-}" ]]; then
  # Taken before the namespaced second run; kept across its exec.
  lock=$ZYLOR_RUN_LOCK_FD
  unset ZYLOR_RUN_LOCK_FD
else
  # Starts claim the folder one at a time, under a lock of their own that
  # none of our programs keeps: the run.sh that takes the run lock writes
  # run.pid before the next start may look at it. So a held run lock and a
  # run.pid that names a process which does not hold it mean a killed run,
  # never a live run.sh that has not written its id yet.
  exec {claim}> "$root/start.lock"
  if ! flock -w 60 "$claim"; then
    echo "run.sh: another run.sh is still starting on the run folder $root;" \
      "stop it first, or give this one a folder of its own (ZYLOR_RUN_DIR=...)" >&2
    exit 1
  fi
  if ! take_lock 0; then
    holder=$(cat "$root/run.pid" 2>/dev/null || true)
    holders=$(lock_holders)
    if [[ -n "$holder" ]] && grep -q "^$holder " <<< "$holders"; then
      echo "run.sh: the run folder $root is in use by another run.sh (process $holder);" \
        "stop it first, or give this one a folder of its own (ZYLOR_RUN_DIR=...)" >&2
      exit 1
    fi
    # The run.sh that started them is gone (killed with SIGKILL, say): what
    # holds the lock is what that run left of this folder's own, its daemon,
    # portal and log writers. They are ended, a stopped one woken to take
    # its signal; the log writers end with them.
    if [[ -n "$holders" ]]; then
      echo "run.sh: the run.sh of $root${holder:+ (process $holder)} is gone; ending what it left running:" \
        "$(paste -sd, - <<< "$holders" | sed 's/,/, /g')" >&2
    fi
    for pid in $(cut -d' ' -f1 <<< "$holders"); do
      kill -TERM "$pid" 2>/dev/null || true
      kill -CONT "$pid" 2>/dev/null || true
    done
    if ! take_lock 30; then
      for pid in $(lock_holders | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null || true; done
      if ! take_lock 10; then
        holders=$(lock_holders)
        echo "run.sh: the run folder $root is still held${holders:+ by $(paste -sd, - <<< "$holders" | sed 's/,/, /g')};" \
          "give this one a folder of its own (ZYLOR_RUN_DIR=...)" >&2
        exit 1
      fi
    fi
  fi
  # Our process id stays the same across the namespaced second run's exec.
  echo $$ > "$root/run.pid"
  exec {claim}>&-
fi
# run.pid names this run while it runs only: left behind, the id could be
# another process's by the time someone signals it.
trap '[[ "$(cat "$root/run.pid" 2>/dev/null)" != "$$" ]] || rm -f "$root/run.pid"' EXIT
# Built once the folder is ours: a run refused for a folder in use says so
# at once, before the package checks and the build.
if [[ -n "$prebuilt" ]]; then
  zylord=$ZYLOR_RUN_ZYLORD
  testportal=$ZYLOR_RUN_TESTPORTAL
else
  bash scripts/install-deps.sh
  export CCACHE_BASEDIR="$PWD"
  build=${ZYLOR_RUN_BUILD_DIR:-build-run}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYLOR_TESTS=OFF
  cmake --build "$build" -j "$jobs" --target zylord zylor-testportal
  build=$(cd "$build" && pwd)
  zylord=$build/nas/zylord
  testportal=$build/testportal/zylor-testportal
  # The namespaced second run must not build again.
  export ZYLOR_RUN_ZYLORD=$zylord ZYLOR_RUN_TESTPORTAL=$testportal
fi
# Without root, into user and network namespaces of our own, where we may
# bind port 995 (ZYLOR_RUN_NETNS marks the second run).
portal=${ZYLOR_RUN_PORTAL:-1}
if [[ "$portal" == 1 && "$(id -u)" != 0 && -z "${ZYLOR_RUN_NETNS:-}" ]]; then
  if unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net env ZYLOR_RUN_NETNS=1 ZYLOR_RUN_LOCK_FD="$lock" bash "$0" "$@"
  fi
  echo "run.sh: not root and no namespaces allowed: running without the test portal" >&2
  portal=0
fi
[[ -n "${ZYLOR_RUN_NETNS:-}" ]] && ip link set lo up

mkdir -p "$root/db1" "$root/db2" "$root/pid" "$root/bin" "$root/storage" "$root/logs"

# Starts a writer of what comes through the FIFO $1 into the log file $2,
# bounded as said above, or onto our output when $2 is empty; its process
# id in log_pid. A line that would take the file past the bound moves it to
# $2.1 first. With $3 the last error line that came (the daemon's reason
# when it stops) is written there at the end, without its label; with $4
# the daemon's word that it stops and why ("SIGTERM from process N",
# "Reset to defaults: ..."), as soon as it comes. It outlives an interrupt
# and ends when the last writer closes the FIFO.
bounded_log() {
  rm -f "$1" "${3:-}" "${4:-}"
  mkfifo "$1"
  ( trap '' INT TERM HUP
    # mawk reads a pipe a block at a time unless told otherwise.
    line_reads=()
    [[ "$(awk -W version 2>&1 || true)" == *mawk* ]] && line_reads=(-W interactive)
    LOGFILE=$2 REASON=${3:-} STOPPED=${4:-} LC_ALL=C exec awk "${line_reads[@]}" -v limit="$log_bytes" '
      BEGIN {
        size = 0
        cmd = "wc -c 2>/dev/null < \"$LOGFILE\""
        if (ENVIRON["LOGFILE"] != "" && (cmd | getline size) <= 0) size = 0
        close(cmd)
        file = ENVIRON["LOGFILE"]
        reason = ""
      }
      ENVIRON["REASON"] != "" && index($0, "Error:\t") {
        reason = substr($0, index($0, "Error:\t") + 7)
      }
      ENVIRON["STOPPED"] != "" && index($0, "\t") && $0 ~ /[:;] stopping$/ {
        why = substr($0, index($0, "\t") + 1)
        print substr(why, 1, length(why) - 10) > ENVIRON["STOPPED"]
        close(ENVIRON["STOPPED"])
      }
      file == "" {
        print
        fflush()
        next
      }
      {
        if (length($0) >= limit) $0 = substr($0, 1, limit - 1)
        n = length($0) + 1
        if (size > 0 && size + n > limit) {
          close(file)
          system("mv -f -- \"$LOGFILE\" \"$LOGFILE.1\"")
          size = 0
        }
        print >> file
        fflush(file)
        size += n
      }
      END { if (reason != "") print reason > ENVIRON["REASON"] }' < "$1" ) &
  log_pid=$!
}
# The store helper's stand-in logs its calls to bin/conf-access.log; the
# sample parameters file makes the device an R310.
cp nas/device/tests/zylor-conf-access "$root/bin/"
# The appliance's snapshot tool ("snap level" on the command line) has a
# fixed path: our stand-in, which logs its calls to sbin/snapshot.log, is
# mounted over /usr/sbin for the daemon alone, in a mount namespace of its
# own. The daemon must still see the storage as the user's shell does,
# volumes mounted into a share or unmounted after the start included: its
# namespace takes each mount and unmount made here under a shared mount
# (slave propagation) and keeps its own bind to itself. Under a mount that
# is not shared nothing would reach it, so there it runs in ours, without
# the stand-in.
mkdir -p "$root/sbin"
cp nas/cli/tests/snapshot "$root/sbin/"
# Whether the storage folder's mount and every mount below it pass on
# what is mounted and unmounted under them.
storage_shared() {
  local storage=$root/storage propagation target
  [[ "$(findmnt -n -o PROPAGATION --target "$storage" 2>/dev/null)" == *shared* ]] || return 1
  while read -r propagation target; do
    printf -v target '%b' "$target"  # findmnt -r writes a blank as \x20
    case "$target" in
      "$storage"/*) [[ "$propagation" == *shared* ]] || return 1 ;;
    esac
  done < <(findmnt -rn -o PROPAGATION,TARGET)
}
# The daemon and the test portal end with this script however it ends
# (killed with SIGKILL, its terminal closed): the kernel sends them SIGTERM
# when it dies, and they stop as at Ctrl-C. They and the log writers ignore
# the hangup of a closed terminal, which would end them at once, cutting
# the daemon's stop and its last log lines; and, as any command started in
# the background here, Ctrl-C, which reaches them through this script. Where setpriv can't, the next
# start ends them (above).
orphan_guard=()
setpriv --pdeathsig TERM true 2>/dev/null && orphan_guard=(setpriv --pdeathsig TERM)
daemon=("$zylord")
if ! storage_shared; then
  echo "run.sh: mounts under $root/storage would not reach a mount namespace of the daemon's own" \
    "(its mount is not shared): the daemon runs in this one, where \"snap level\" finds no snapshot tool" >&2
elif unshare --mount --propagation slave true 2>/dev/null; then
  daemon=(unshare --mount --propagation slave sh -c 'mount --bind "$0" /usr/sbin && exec "$@"'
          "$root/sbin" "$zylord")
else
  echo "run.sh: no mount namespace allowed: \"snap level\" finds no snapshot tool" >&2
fi
daemon=("${orphan_guard[@]}" "${daemon[@]}")
[ -e "$root/dev_params" ] || printf 'board_id=Duobay_M\nsn=SN0001\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n' \
  > "$root/dev_params"
# The sample share, made once: a later start leaves it (and what you put
# there) alone.
[ -e "$root/storage/sample" ] || bash scripts/sample-share.sh "$root/storage/sample"

export ZYLOR_ETCDIR="$repo/data/etc"
portal_pid=
if [[ "$portal" == 1 ]]; then
  # The portal's CA joins the schema in a folder of their own.
  mkdir -p "$root/etc" "$root/portal"
  rm -f "$root/portal/port"
  bounded_log "$root/portal/output.fifo" "$root/portal/output.log"
  portal_log_pid=$log_pid
  ( trap '' HUP INT QUIT
    exec "${orphan_guard[@]}" "$testportal" --state "$root/portal" --port 995 --name 127.0.0.1 \
      --transcript-limit "$log_bytes" --account demo:demo-password:demo-passphrase ) > "$root/portal/output.fifo" 2>&1 &
  portal_pid=$!
  # As long as it takes while the portal runs: a busy or slow machine
  # only makes it later.
  waited=0
  while ! [[ -e "$root/portal/port" ]] && running_child "$portal_pid"; do
    sleep 0.1
    waited=$((waited + 1))
    if [[ $waited == 300 ]]; then echo "run.sh: the test portal has not started yet; waiting (Ctrl-C stops)" >&2; fi
  done
  if ! [[ -e "$root/portal/port" ]]; then
    echo "run.sh: the test portal did not start:" >&2
    running_child "$portal_pid" || wait "$portal_log_pid" || true
    cat "$root/portal/output.log" >&2
    exit 1
  fi
  ln -sf "$repo/data/etc/schema.xml" "$root/etc/schema.xml"
  cp "$root/portal/trustedCAs.pem" "$root/etc/trustedCAs.pem"
  export ZYLOR_ETCDIR="$root/etc"
fi
# The command line asks for no login and runs what it is given as the
# daemon's user (root here, as a rule): it answers on this machine alone.
export ZYLOR_DEBUG=1 ZYLOR_CLI_ADDRESS=127.0.0.1
export ZYLOR_DBDIR="$root/db1"
export ZYLOR_DEV_PARAMS="$root/dev_params"
export ZYLOR_PIDDIR="$root/pid"
export ZYLOR_BINDIR="$root/bin"
export ZYLOR_STORAGEDIR="$root/storage"

# Ctrl-C or SIGTERM reaches the daemon as SIGTERM, its ordinary way to stop,
# and ends the step the script is waiting for. Taken again at any moment
# (a service manager's repeat, an impatient second Ctrl-C), it changes
# nothing: the stop under way goes on, and nothing is signalled that has
# ended already.
pid=
daemon_ended=
step_pid=
stopping=
stop() {
  stopping=1
  if [[ -n "$step_pid" ]] && running_child "$step_pid"; then kill -TERM "$step_pid" 2>/dev/null || true; fi
  if [[ -n "$pid" && -z "$daemon_ended" ]] && running_child "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
}
trap stop INT TERM
# The daemon's last error line is kept: when it stops, its reason; and its
# word that it stops, and why, when it stops of itself with status 0.
reason_file=$root/logs/zylord.reason
stopped_file=$root/logs/zylord.stopped
if [[ -t 1 ]]; then
  bounded_log "$root/logs/zylord.fifo" "" "$reason_file" "$stopped_file"
else
  # Not watched on a terminal: into a log of a bounded size, as a service's.
  echo "run.sh: the daemon's output goes to $root/logs/zylord.log (under $log_bytes bytes, the one before in zylord.log.1)"
  bounded_log "$root/logs/zylord.fifo" "$root/logs/zylord.log" "$reason_file" "$stopped_file"
fi
daemon_log_pid=$log_pid
( trap '' HUP INT QUIT; exec "${daemon[@]}" "$@" ) > "$root/logs/zylord.fifo" 2>&1 &
pid=$!
# A stop taken while it was being started.
if [[ -n "$stopping" ]] && running_child "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi

# Runs a step in the background so that a signal ends it at once; its exit
# status (1 when stopping).
step() {
  [[ -z "$stopping" ]] || return 1
  "$@" &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=
  [[ -z "$stopping" ]] || return 1
  return $rc
}

ctl=("$repo/scripts/zylorctl")
# What a newcomer types: inside our namespaces when the script made them.
enter=
[[ -n "${ZYLOR_RUN_NETNS:-}" ]] && enter="nsenter -t $pid -U -n --preserve-credentials "
show="$enter$repo/scripts/zylorctl"

main_job() {
  # The local API answers once the configuration is loaded, however long
  # that takes while the daemon runs.
  local since=$SECONDS told=
  until "${ctl[@]}" get /config/device/hostname >/dev/null 2>&1; do
    [[ -z "$stopping" ]] && running_child "$pid" || return 1
    if [[ -z "$told" && $((SECONDS - since)) -ge 30 ]]; then
      echo "run.sh: the daemon's API does not answer yet; waiting (Ctrl-C stops)" >&2
      told=1
    fi
    sleep 0.1
  done

  # 4: the attach has not ended within zylorctl's wait; it goes on in the
  # daemon, and ready follows it on.
  echo "== Portal account and backup selection (easyServicesSet of /config)"
  local rc=0
  step "${ctl[@]}" setup --if-unset --server 127.0.0.1 --user demo --password demo-password \
    --dir sample --every-hours 24 --mode Passphrase --passphrase demo-passphrase || rc=$?
  [[ $rc == 0 || $rc == 4 ]] || return 1
  echo "== Attaching the device and its encrypted backup folder"
  rc=4
  while [[ $rc == 4 ]]; do
    rc=0
    step "${ctl[@]}" ready || rc=$?
  done
  [[ $rc == 0 ]] || return 1
  # A list that can't be read says why and stops here.
  local listed
  listed=$("${ctl[@]}" snapshots) || return 1
  if [[ $listed != "snapshot "* ]]; then
    echo "== First backup (progress from /proc/backup)"
    # 3: it ended leaving entries out, named above; the rest is backed up.
    # 4: the wait ran out while the backup goes on: follow it on.
    rc=0
    step "${ctl[@]}" backup --start || rc=$?
    while [[ $rc == 4 ]]; do
      rc=0
      step "${ctl[@]}" backup || rc=$?
    done
    [[ $rc == 0 || $rc == 3 ]] || return 1
  else
    echo "== Snapshots of the backup folder"
    echo "$listed"
  fi
  local share=$root/storage/sample
  echo "== The daemon runs on; Ctrl-C stops it."
  # Shown only: its exit status (not 0 while the link is down or the last
  # backup failed) is for scripts that watch the device.
  "${ctl[@]}" status || true
  cat <<EOF
Watch the state, back up and follow it, list snapshots (command line, port 8000), look into one:
    $show status
    $show backup --start
    $show cli 'cloud listsnapshots'
    $show cli 'cloud list /sample'
Restore a folder and compare it with a copy taken before (.zylor is the daemon's):
    rm -rf '$root/compare' && cp -a '$share' '$root/compare'
    rm -rf '$share/docs'
    $show restore sample/docs
    diff -r -x .zylor '$root/compare' '$share' && echo 'restored: identical'
Interactive command line (type help):
    ${enter}telnet 127.0.0.1 8000
== end of commands
EOF
}
# Whether the daemon is stopping or has ended (or said it would).
daemon_stops() {
  proc_state "$pid"
  [[ -s "$stopped_file" || -z "$proc_state" || "$proc_state" == Z* ]]
}
main_short=
main_cut=
if [[ "$portal" == 1 ]] && ! main_job && [[ -z "$stopping" ]]; then
  main_short=1
  if daemon_stops; then
    # Told with the daemon's own words once it has ended, below.
    main_cut=1
    echo "run.sh: the main job did not complete: the daemon stopped during it" >&2
  else
    echo "run.sh: the main job did not complete; the daemon runs on" >&2
  fi
fi

# Waits until our child $1 has ended, across waits that a trapped signal
# cut short (128 + its number while the child still runs); its exit status
# in child_rc.
child_rc=0
await_child() {
  while :; do
    wait "$1" 2>/dev/null && child_rc=0 || child_rc=$?
    # Reaped, and its id perhaps already another's: nothing of ours to wait for.
    proc_state "$1"
    [[ "$proc_state" == *" $$" ]] || break
  done
  # Cut short, and reaped by the shell meanwhile: its own status, kept for
  # us; bash may have lost it then (-1).
  if [[ $child_rc -gt 128 ]]; then wait "$1" 2>/dev/null && child_rc=0 || child_rc=$?; fi
}
# The daemon's own exit status is the script's. One bash lost was an
# ordinary stop when the daemon said it stopped.
await_child "$pid"
rc=$child_rc
if [[ $rc -lt 0 || $rc -gt 255 ]]; then
  if [[ -s "$stopped_file" ]]; then rc=0; else rc=1; fi
fi
daemon_ended=1
if [[ -n "$portal_pid" ]]; then
  # Ended already (stopped from outside), its id may be another's now.
  # A stopped (frozen) portal is woken to take its signal.
  if running_child "$portal_pid"; then
    kill -TERM "$portal_pid" 2>/dev/null || true
    kill -CONT "$portal_pid" 2>/dev/null || true
  fi
  await_child "$portal_pid"
fi
# The logs have their last lines when the script ends.
for writer in "$daemon_log_pid" "${portal_log_pid:-}"; do
  if [[ -n "$writer" ]]; then await_child "$writer"; fi
done
rm -f "$root/logs/zylord.fifo" "$root/portal/output.fifo"
if [[ -z "$stopping" || -n "$main_cut" ]]; then
  if [[ $rc -gt 128 ]]; then
    echo "run.sh: the daemon was ended by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null || echo ?))" >&2
  else
    # Stopped of itself, or from outside: the last line says so, and why
    # in its own words (the error that ended it is the last it logs; after
    # a stop with status 0, its word that it stops).
    if [[ $rc != 0 ]]; then reason=$(cat "$reason_file" 2>/dev/null || true)
    else reason=$(cat "$stopped_file" 2>/dev/null || true); fi
    echo "run.sh: the daemon stopped (exit status $rc)${reason:+: $reason}" >&2
  fi
  # The main job fell short: no success, whatever the daemon's status.
  if [[ -n "$main_short" && $rc == 0 ]]; then rc=1; fi
fi
exit "$rc"
