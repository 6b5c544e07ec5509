#!/usr/bin/env bash
# Backup and restore side by side, run by hand (not in CI): the daemon
# against the test portal program, restic (also with GOMAXPROCS=1) and borg
# (zlib,6 and lz4), each with a local repository, on the same seeded data
# sets, and one table of the results.
#
#   scripts/bench.sh [--big] [--sets "mixed small10k ..."] [--stages] [--no-peers] [--delay MS]
#
# Sets: mixed (a 256 MiB file, half random and half text-like; its second
# backup is of the same file with one byte changed), small10k (10,000 files
# of 0 to 4 KiB); --big adds small100k and small1m (1,000,000 files). The
# large file's first backup (all new data) and its restore are rows of their
# own, with goals of their own: a cost added per byte shows there, one added
# per file in the small sets. Per
# tool and phase: wall seconds, CPU seconds of the tool's process (the
# daemon alone for ours, the test portal's CPU printed apart), MB/s or
# files/s per core (amount / CPU seconds) and per wall second, peak RSS,
# bytes the store grew by, and our per-core rate over each peer's. After
# its unchanged backup the daemon backs up once more with its cache cleared
# (rebuilt: the cache rebuilt from the portal, each file read and compared
# with its stored version, nothing sent). The daemon restores three times:
# into an emptied share (restore), then over it once every file's time was
# changed (reuse: each file rebuilt from its own chunks, none fetched), then
# over it as restored (intact: each file read and checked where it stands).
# Each
# small set goes through the daemon a second time against a portal that
# sends every cloud reply MS milliseconds late (--delay, default 20; 0: not
# run), as a far portal would. Below the table, each goal and whether this
# run met it, and how much of each daemon backup's wall went waiting for
# the scheduler's tick that starts it.
# --stages also runs the stage benchmarks (chunking, HMAC, deflate, AES, MD5
# beside their primitives; the TLS cipher).
#
# Needs root (a network namespace for the portal's port) and restic and
# borgbackup (installed when missing). ZYLOR_BENCH_DIR holds the data sets
# (kept for the next run) and the repositories (default /tmp/zylor-bench);
# ZYLOR_JOBS: build jobs (default 4); ZYLOR_BENCH_MIB: size of the mixed file;
# ZYLOR_BENCH_PERF=<file>: a perf profile of the daemon's restore (its first backup with
# ZYLOR_BENCH_PERF_PHASE=backup); ZYLOR_BENCH_PERF_PORTAL=<file>: the test portal's.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

sets="mixed small10k"
stages=0
peers=1
delay=20
while [[ $# -gt 0 ]]; do
  case "$1" in
    --big) sets="mixed small10k small100k small1m" ;;
    --sets) sets="$2"; shift ;;
    --stages) stages=1 ;;
    --no-peers) peers=0 ;;
    --delay) delay="$2"; shift ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
  shift
done
if [[ "$(id -u)" != 0 ]]; then
  echo "bench.sh: run as root (the test portal needs a network namespace of its own)" >&2
  exit 2
fi
if [[ "$peers" == 1 ]] && { ! command -v restic >/dev/null || ! command -v borg >/dev/null; }; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y restic borgbackup >/dev/null
fi

jobs=${ZYLOR_JOBS:-4}
build=${ZYLOR_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYLOR_TESTS=ON -DZYLOR_SANITIZE=OFF \
  -DZYLOR_TSAN=OFF >/dev/null
targets=(zylord zylor-testportal zylord_run_bench)
[[ "$stages" == 1 ]] && targets+=(cloud_chunking_bench cloud_transfer_bench)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=${ZYLOR_BENCH_DIR:-/tmp/zylor-bench}
mib=${ZYLOR_BENCH_MIB:-256}
data="$work/data"
mkdir -p "$data"
results="$work/results.tsv"
: > "$results"
# set tool seconds: of a daemon backup's wall, the wait for the scheduler's tick.
ticks="$work/ticks.tsv"
: > "$ticks"
gen="python3 $src/scripts/bench-data.py"

# Each set is made once; a stamp says it is whole.
make_set() {
  local name=$1
  [[ -e "$data/$name.done" ]] && return 0
  rm -rf "${data:?}/$name" "$data/$name.variant"
  case "$name" in
    mixed)
      $gen mixed "$data/mixed" "$mib"
      $gen onebyte "$data/mixed/mixed.bin" "$data/mixed.variant" ;;
    small10k) $gen small "$data/$name" 10000 0 4096 ;;
    small100k) $gen small "$data/$name" 100000 0 4096 ;;
    small1m) $gen small "$data/$name" 1000000 0 4096 ;;
    *) echo "unknown set $name" >&2; exit 2 ;;
  esac
  touch "$data/$name.done"
}

# set phase tool wall cpu rss_kb out_bytes
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$results"; }

# Runs a command under GNU time; sets wall, cpu, rss (KB).
timed() {
  local t="$work/time.out"
  /usr/bin/time -o "$t" -f '%e %U %S %M' "$@" >"$work/cmd.log" 2>&1 || {
    echo "failed: $*" >&2; tail -20 "$work/cmd.log" >&2; return 1; }
  read -r wall u s rss < "$t"
  cpu=$(python3 -c "print(round($u + $s, 3))")
}

bytes_of() { du -sb "$1" | cut -f1; }

# ours SET [DELAY-MS]: the daemon against the test portal, whose replies
# come DELAY-MS late when given.
ours() {
  local set=$1 late=${2:-0} tool=daemon
  local args=(--data "$data/$set")
  [[ "$set" == mixed ]] && args+=(--change "$data/mixed.variant" --changed-name mixed.bin)
  if [[ "$late" != 0 ]]; then
    args+=(--reply-delay "$late")
    tool="daemon, replies +${late}ms"
  fi
  echo "== $tool: $set"
  "$build/nas/zylord_run_bench" "${args[@]}" | tee "$work/ours.log"
  grep -q '^VERIFY identical' "$work/ours.log" || { echo "daemon restore of $set differs" >&2; exit 1; }
  while read -r _ phase rest; do
    local -A f=()
    for kv in $rest; do f[${kv%%=*}]=${kv#*=}; done
    record "$set" "$phase" "$tool" "${f[wall]}" "${f[cpu]}" "${f[rss_kb]}" "${f[out_bytes]}"
    record "$set" "$phase" "(test portal)" "${f[wall]}" "${f[portal_cpu]}" "${f[portal_rss_kb]:-0}" 0
    if [[ "$phase" == backup && -n "${f[tick_s]:-}" ]]; then
      printf '%s\t%s\t%s\n' "$set" "$tool" "${f[tick_s]}" >> "$ticks"
    fi
  done < <(grep '^RESULT' "$work/ours.log")
}

# A copy of the set made of hard links, whose one file the change phase
# replaces: every tool reads the same path each time.
peer_source() {
  local set=$1
  rm -rf "$work/src"
  mkdir -p "$work/src"
  cp -al "$data/$set" "$work/src/$set"
}
peer_change() {
  local set=$1
  if [[ "$set" == mixed ]]; then
    cp --remove-destination "$data/mixed.variant" "$work/src/mixed/mixed.bin"
    echo change
  else
    echo unchanged
  fi
}
verify() {
  diff -r -q --no-dereference "$work/src/$1" "$2" >/dev/null || { echo "$3: restore of $1 differs" >&2; exit 1; }
}

restic_run() {
  local set=$1 tool=$2
  echo "== $tool: $set"
  local repo="$work/restic-repo"
  rm -rf "$repo" "$work/restored"
  export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
  rm -rf "$RESTIC_CACHE_DIR"
  restic init -q --repo "$repo" >/dev/null
  peer_source "$set"
  local before
  cd "$work/src"
  before=$(bytes_of "$repo")
  timed restic -q --repo "$repo" backup "$set"
  record "$set" backup "$tool" "$wall" "$cpu" "$rss" $(( $(bytes_of "$repo") - before ))
  local second
  second=$(peer_change "$set")
  before=$(bytes_of "$repo")
  timed restic -q --repo "$repo" backup "$set"
  record "$set" "$second" "$tool" "$wall" "$cpu" "$rss" $(( $(bytes_of "$repo") - before ))
  cd "$src"
  timed restic -q --repo "$repo" restore latest --target "$work/restored"
  record "$set" restore "$tool" "$wall" "$cpu" "$rss" "$(bytes_of "$work/restored")"
  verify "$set" "$work/restored/$set" "$tool"
  rm -rf "$repo" "$work/restored" "$RESTIC_CACHE_DIR"
}

borg_run() {
  local set=$1 compression=$2 tool="borg $2"
  echo "== $tool: $set"
  local repo="$work/borg-repo"
  rm -rf "$repo" "$work/restored"
  export BORG_PASSPHRASE=bench BORG_BASE_DIR="$work/borg-base" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  rm -rf "$BORG_BASE_DIR"
  borg init -e repokey "$repo" >/dev/null 2>&1
  peer_source "$set"
  local before
  cd "$work/src"
  before=$(bytes_of "$repo")
  timed borg create --compression "$compression" "$repo::one" "$set"
  record "$set" backup "$tool" "$wall" "$cpu" "$rss" $(( $(bytes_of "$repo") - before ))
  local second
  second=$(peer_change "$set")
  before=$(bytes_of "$repo")
  timed borg create --compression "$compression" "$repo::two" "$set"
  record "$set" "$second" "$tool" "$wall" "$cpu" "$rss" $(( $(bytes_of "$repo") - before ))
  mkdir -p "$work/restored"
  cd "$work/restored"
  timed borg extract "$repo::two"
  cd "$src"
  record "$set" restore "$tool" "$wall" "$cpu" "$rss" "$(bytes_of "$work/restored")"
  verify "$set" "$work/restored/$set" "$tool"
  rm -rf "$repo" "$work/restored" "$BORG_BASE_DIR"
}

# The set's files read once, so that every tool finds them in the page cache:
# the first to run would otherwise pay the disk for all of them.
warm() { find "$data/$1" -type f -print0 | xargs -0 -r cat > /dev/null; }

for set in $sets; do
  make_set "$set"
  warm "$set"
  ours "$set"
  [[ "$set" == small* && "$delay" != 0 ]] && ours "$set" "$delay"
  if [[ "$peers" == 1 ]]; then
    restic_run "$set" restic
    GOMAXPROCS=1 restic_run "$set" "restic GOMAXPROCS=1"
    borg_run "$set" zlib,6
    borg_run "$set" lz4
  fi
done
rm -rf "$work/src"

if [[ "$stages" == 1 ]]; then
  echo "== the hot path's stages beside their primitives, one core"
  "$build/cloud/cloud_chunking_bench" "$work" 64
  # The whole file path against the test portal, beside deflate, AES,
  # HMAC-SHA1 and MD5 alone; and the TLS link's own cipher.
  ZYLOR_BENCH_MIB=64 "$build/cloud/cloud_transfer_bench" | grep -v '^\[' || true
  openssl speed -seconds 1 -evp aes-256-gcm 2>/dev/null | tail -2
fi

# The amount of each set: bytes and files.
for set in $sets; do
  printf '%s\t%s\t%s\n' "$set" "$(find "$data/$set" -type f | wc -l)" "$(bytes_of "$data/$set")"
done > "$work/sets.tsv"

python3 - "$results" "$work/sets.tsv" "$ticks" <<'EOF'
import sys

sets = {}
for line in open(sys.argv[2]):
    name, files, size = line.split("\t")
    sets[name] = (int(files), int(size))
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]

def amount(set_name, phase):
    files, size = sets[set_name]
    # Small files count in files, except for the restores; the changed
    # mixed file counts whole (read, chunked and named).
    if set_name.startswith("small") and phase not in ("restore", "reuse", "intact"):
        return files, "files/s"
    return size / 1e6, "MB/s"

# (set, phase, tool) -> (wall, cpu, rss KiB); the test portal's row belongs
# to the daemon row before it.
runs = {}
owner = None
for s, phase, tool, wall, cpu, rss, out in rows:
    if tool == "(test portal)":
        runs[(s, phase, "portal of " + owner)] = (float(wall), float(cpu), int(rss))
        continue
    if tool.startswith("daemon"):
        owner = tool
    runs[(s, phase, tool)] = (float(wall), float(cpu), int(rss))

def core(s, phase, tool):
    return amount(s, phase)[0] / max(runs[(s, phase, tool)][1], 1e-3)

print()
print("%-10s %-9s %-23s %9s %8s %12s %12s %9s %13s  %s" %
      ("set", "phase", "tool", "wall s", "CPU s", "per core", "per wall s", "RSS MiB", "output bytes",
       "ours / this"))
for s, phase, tool, wall, cpu, rss, out in rows:
    amt, unit = amount(s, phase)
    wall, cpu = float(wall), float(cpu)
    if tool == "(test portal)":
        print("%-10s %-9s %-23s %9s %8.2f %12s %12s %9s %13s" %
              (s, phase, tool, "", cpu, "", "", "%.1f" % (int(rss) / 1024.0) if int(rss) else "", ""))
        continue
    rate = amt / max(cpu, 1e-3)
    ratio = ""
    if not tool.startswith("daemon") and (s, phase, "daemon") in runs:
        ratio = "%.2f" % (core(s, phase, "daemon") / rate)
    print("%-10s %-9s %-23s %9.2f %8.2f %12s %12s %9.1f %13s  %s" %
          (s, phase, tool, wall, cpu, "%.1f %s" % (rate, unit), "%.1f" % (amt / max(wall, 1e-3)),
           int(rss) / 1024.0, out, ratio))

# The goals, each with this run's figure.
goals = []
def goal(text, value, met, fmt="%.2f"):
    goals.append((text, fmt % value, "met" if met else "MISSED"))
for s in sorted(sets):
    # The large file: new data through chunking, compression and
    # encryption, and back; borg's goal is the small files' alone.
    wanted = [("backup", "restic GOMAXPROCS=1", 1.2), ("backup", "borg zlib,6", 1.5),
              ("restore", "restic GOMAXPROCS=1", 1.2)]
    if not s.startswith("small"):
        wanted = [w for w in wanted if not w[1].startswith("borg")]
    for phase, peer, want in wanted:
        if (s, phase, "daemon") in runs and (s, phase, peer) in runs:
            r = core(s, phase, "daemon") / core(s, phase, peer)
            goal("%s %s per core, ours / %s >= %.1f" % (s, phase, peer, want), r, r >= want)
    if not s.startswith("small"):
        continue
    if (s, "backup", "daemon") in runs and (s, "backup", "restic") in runs:
        r = runs[(s, "backup", "daemon")][0] / runs[(s, "backup", "restic")][0]
        goal("%s backup wall, ours / restic <= 1" % s, r, r <= 1.0)
    for phase in ("backup", "restore"):
        key = (s, phase, "portal of daemon")
        if key in runs and (s, phase, "daemon") in runs:
            r = runs[key][1] / max(runs[(s, phase, "daemon")][1], 1e-3)
            goal("%s %s test portal CPU / daemon CPU <= 0.5" % (s, phase), r, r <= 0.5)
            goal("%s %s test portal RSS MiB < 128" % (s, phase), runs[key][2] / 1024.0,
                 0 < runs[key][2] < 128 * 1024, "%.1f")
        late = [t for (a, b, t) in runs if a == s and b == phase and t.startswith("daemon, replies")]
        for t in late:
            r = runs[(s, phase, t)][1] / max(runs[(s, phase, "daemon")][1], 1e-3)
            goal("%s %s CPU, %s / daemon <= 1.2" % (s, phase, t[len("daemon, "):]), r, r <= 1.2)
    if (s, "backup", "daemon") in runs:
        rss = runs[(s, "backup", "daemon")][2] / 1024.0
        goal("%s backup daemon RSS MiB < 64" % s, rss, rss < 64, "%.1f")
if goals:
    print()
    for text, value, verdict in goals:
        print("%-62s %8s  %s" % (text, value, verdict))

# A started backup waits for the scheduler's next one-second tick (0 to 1 s,
# as the poll saw it), which the wall above includes; the run itself beside restic.
notes = []
for line in open(sys.argv[3]):
    s, tool, tick = line.rstrip("\n").split("\t")
    key = (s, "backup", tool)
    if float(tick) < 0 or key not in runs:
        continue
    run = runs[key][0] - float(tick)
    text = "%s backup, %s: %.2f s to the tick, %.2f s after it" % (s, tool, float(tick), run)
    if (s, "backup", "restic") in runs:
        text += "; after it / restic wall %.2f" % (run / runs[(s, "backup", "restic")][0])
    notes.append(text)
if notes:
    print()
    for text in notes:
        print(text)
EOF
