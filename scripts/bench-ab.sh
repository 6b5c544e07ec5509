#!/usr/bin/env bash
# Two builds of the daemon side by side, run by hand (not in CI): is B
# dearer than A?
#
#   scripts/bench-ab.sh [--no-rounds] [--no-callgrind] [--all-steps] A_TREE B_TREE [ROUNDS]
#
# Builds each tree's Release daemon (in its own build-bench/, as bench.sh
# does), then puts bench.sh's data sets (the mixed 256 MiB file: its first
# backup, the changed file's backup and a restore; the 10,000 small files:
# their first and unchanged backups and a restore; --all-steps adds the
# small files' rebuilt backup and bench.sh's reuse and intact restores)
# through each daemon ROUNDS times (default 6), A and B taking turns on each
# set (ABBA, so that a load that grows or falls weighs on both alike), all
# pinned to the processors ZYLOR_BENCH_CPUS (default 6,7). One driver and
# one test portal, built from this tree, serve both daemons: the daemon
# alone differs. Per step: the daemon's CPU seconds of A and B (median
# [min-max]) and B/A, marked "dearer" where B's median is above A's max.
#
# Then each daemon once under callgrind (A and B at once, each on one
# processor of ZYLOR_BENCH_CALLGRIND_CPUS, default 4,5; instruction counts
# don't depend on the load): every step's Ir (its counters zeroed at the
# step's start and dumped at its end through callgrind_control), and the Ir
# of the byte path (ZYLOR_BENCH_BYTE_PATH, a regex of the names of functions
# and libraries: chunking, hashing, compression, encryption and the TLS
# link), summed from callgrind_annotate; and each step's Ir less the
# driver's status requests (ZYLOR_BENCH_API), whose number follows the wall
# time and which weigh on the short steps.
# --no-rounds and --no-callgrind leave one half out.
#
# Needs root (bench.sh's network namespace) and valgrind. ZYLOR_BENCH_DIR
# holds the data sets and the results (default /tmp/zylor-bench-ab);
# ZYLOR_JOBS: build jobs (default 4).
set -euo pipefail

# Run by the driver at each step's bounds: start|end STEP PID.
if [[ "${1:-}" == --phase ]]; then
  case "$2" in
    start) callgrind_control --zero "$4" >/dev/null 2>&1 ;;
    end) callgrind_control --dump="$3" "$4" >/dev/null 2>&1 ;;
  esac
  exit
fi

cd "$(dirname "$0")/.."
src=$PWD
rounds_on=1
callgrind_on=1
steps=short
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --no-rounds) rounds_on=0 ;;
    --no-callgrind) callgrind_on=0 ;;
    --all-steps) steps=all ;;
    *) sed -n '2,32p' "$0" >&2; exit 2 ;;
  esac
  shift
done
if [[ $# -lt 2 || $# -gt 3 ]]; then
  sed -n '2,32p' "$0" >&2
  exit 2
fi
if [[ "$(id -u)" != 0 ]]; then
  echo "bench-ab.sh: run as root (the test portal needs a network namespace of its own)" >&2
  exit 2
fi
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
rounds=${3:-6}
cpus=${ZYLOR_BENCH_CPUS:-6,7}
cg_cpus=${ZYLOR_BENCH_CALLGRIND_CPUS:-4,5}
byte_path=${ZYLOR_BENCH_BYTE_PATH:-'libdeflate|libz\.so|libcrypto|libssl|scanWindowed|Rabin|Chunk(Stream|Payload|Format)|RestoreChunkData|MD5Stream|HmacSha1|keyFromSchedule|SSL(Output|Input)Stream|ZYTPOutputStream|TLV(Output|Input)Stream|ThrottledOutputStream'}
# The driver's status requests, whose number follows the wall time.
api=${ZYLOR_BENCH_API:-'AAPIConnHandler::impl::SockHandler::handleEvents'}
jobs=${ZYLOR_JOBS:-4}
work=${ZYLOR_BENCH_DIR:-/tmp/zylor-bench-ab}
data="$work/data"
mkdir -p "$data"

build() {
  local tree=$1
  shift
  cmake -S "$tree" -B "$tree/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZYLOR_TESTS=ON \
    -DZYLOR_SANITIZE=OFF -DZYLOR_TSAN=OFF >/dev/null
  (cd "$tree" && CCACHE_BASEDIR=$tree cmake --build build-bench -j "$jobs" --target "$@")
}
build "$a" zylord
build "$b" zylord
build "$src" zylor-testportal zylord_run_bench
driver="$src/build-bench/nas/zylord_run_bench"

# bench.sh's sets, made once (the same seed gives the same bytes).
gen="python3 $src/scripts/bench-data.py"
if [[ ! -e "$data/mixed.done" ]]; then
  rm -rf "$data/mixed" "$data/mixed.variant"
  $gen mixed "$data/mixed" "${ZYLOR_BENCH_MIB:-256}"
  $gen onebyte "$data/mixed/mixed.bin" "$data/mixed.variant"
  touch "$data/mixed.done"
fi
if [[ ! -e "$data/small10k.done" ]]; then
  rm -rf "$data/small10k"
  $gen small "$data/small10k" 10000 0 4096
  touch "$data/small10k.done"
fi
# set_args SET FOLDER: the driver's options for SET, whose files are in FOLDER.
set_args() {
  case "$1" in
    mixed) echo "--steps $steps --data $2/mixed --change $2/mixed.variant --changed-name mixed.bin" ;;
    small10k) echo "--steps $steps --data $2/small10k" ;;
  esac
}

# daemon SIDE SET FOLDER LOG [ENV...]: one run of the driver with SIDE's
# daemon. Runs at once take sets of their own: each links the set's files
# into its share, which changes their times, and a daemon that saw a time
# change while it read a file would count it as written meanwhile.
daemon() {
  local side=$1 set=$2 folder=$3 log=$4
  shift 4
  local tree=$a
  [[ "$side" == B ]] && tree=$b
  # The set read once, so that no run pays the disk for it.
  find "$folder/$set" -type f -print0 | xargs -0 -r cat > /dev/null
  # shellcheck disable=SC2046
  env ZYLOR_BENCH_DAEMON="$tree/build-bench/nas/zylord" "$@" "$driver" $(set_args "$set" "$folder") > "$log" 2>&1 || {
    echo "the driver failed with $side's daemon on $set:" >&2; tail -20 "$log" >&2; exit 1; }
  grep -q '^VERIFY identical' "$log" || { echo "$side's restore of $set differs" >&2; exit 1; }
}

rows="$work/rounds.tsv"
if [[ "$rounds_on" == 1 ]]; then
  : > "$rows"
  for ((r = 1; r <= rounds; r++)); do
    order="A B"
    (( r % 2 == 0 )) && order="B A"
    for set in mixed small10k; do
      for side in $order; do
        echo "== round $r, $side: $set ($(uptime | sed 's/.*load/load/'))"
        daemon "$side" "$set" "$data" "$work/run.log" taskset -c "$cpus"
        grep '^RESULT' "$work/run.log" | while read -r _ phase rest; do
          cpu=${rest#*cpu=}
          printf '%s\t%s\t%s\t%s\n' "$side" "$set" "$phase" "${cpu%% *}" >> "$rows"
        done
      done
    done
  done
  python3 - "$rows" <<'EOF'
import statistics, sys
runs = {}
order = []
for line in open(sys.argv[1]):
    side, s, phase, cpu = line.split()
    if (s, phase) not in order:
        order.append((s, phase))
    runs.setdefault((side, s, phase), []).append(float(cpu))
print()
print("daemon CPU seconds, median [min-max] of %d rounds" % len(runs[("A",) + order[0]]))
print("%-9s %-10s %-21s %-21s %6s" % ("set", "step", "A", "B", "B/A"))
for s, phase in order:
    a, b = runs[("A", s, phase)], runs[("B", s, phase)]
    cell = lambda v: "%.2f [%.2f-%.2f]" % (statistics.median(v), min(v), max(v))
    ratio = statistics.median(b) / max(statistics.median(a), 1e-3)
    print("%-9s %-10s %-21s %-21s %6.3f%s" % (s, phase, cell(a), cell(b), ratio,
                                              "  dearer" if statistics.median(b) > max(a) else ""))
EOF
fi

[[ "$callgrind_on" == 1 ]] || exit 0
command -v valgrind >/dev/null || { echo "bench-ab.sh: valgrind is missing" >&2; exit 2; }
cg="$work/callgrind"
rm -rf "$cg"
mkdir -p "$cg"
pids=()
for side in A B; do
  cpu=${cg_cpus%%,*}
  [[ "$side" == B ]] && cpu=${cg_cpus##*,}
  mkdir "$cg/$side.data"
  cp -a "$data/mixed" "$data/mixed.variant" "$data/small10k" "$cg/$side.data"
  (for set in mixed small10k; do
    daemon "$side" "$set" "$cg/$side.data" "$cg/$side.$set.log" taskset -c "$cpu" env \
      ZYLOR_BENCH_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=$cg/$side.$set.out" \
      ZYLOR_BENCH_PHASE_HOOK="$src/scripts/bench-ab.sh --phase"
  done) &
  pids+=($!)
done
# Both sides waited for, whichever fails: neither is left running.
cg_failed=0
for p in "${pids[@]}"; do wait "$p" || cg_failed=1; done
[[ "$cg_failed" == 0 ]] || { echo "bench-ab.sh: a callgrind side failed (logs in $cg)" >&2; exit 1; }
python3 - "$cg" "$byte_path" "$api" <<'EOF'
import glob, os, re, subprocess, sys
cg, byte_path, api = sys.argv[1], re.compile(sys.argv[2]), re.compile(sys.argv[3])

def steps(side, s):
    # Each dump names its step in its trigger; its summary is its total Ir.
    found = {}
    dumps = glob.glob(os.path.join(cg, "%s.%s.out.*" % (side, s)))
    for f in sorted(dumps, key=lambda f: int(f.rsplit(".", 1)[1])):
        trigger = total = None
        for line in open(f, errors="replace"):
            if line.startswith("desc: Trigger: dump "):
                trigger = line.split()[-1]
            elif line.startswith("summary:"):
                total = int(line.split()[1])
                break
        if trigger and total is not None:
            found[trigger] = (total, f)
    return found

# The Ir of the functions whose names match pattern, their own or, with
# inclusive, with all they call.
def ir_of(f, pattern, inclusive=False):
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", "--show-percs=no",
                          "--inclusive=" + ("yes" if inclusive else "no"), f],
                         capture_output=True, text=True).stdout
    total = 0
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(\S.*)$", line)
        if m and pattern.search(m.group(2)):
            total += int(m.group(1).replace(",", ""))
    return total

print()
print("callgrind Ir of the daemon per step; less API: without the driver's requests (%s);"
      " byte path: %s" % (sys.argv[3], sys.argv[2]))
print("%-9s %-10s %14s %14s %7s %14s %14s %7s %14s %14s %7s" %
      ("set", "step", "Ir A", "Ir B", "B/A", "less API A", "less API B", "B/A", "bytes Ir A", "bytes Ir B", "B/A"))
ratio = lambda x, y: "%.4f" % (y / x) if x else "-"
for s in ("mixed", "small10k"):
    a, b = steps("A", s), steps("B", s)
    for phase in [p for p in a if p in b]:
        (ta, fa), (tb, fb) = a[phase], b[phase]
        la, lb = ta - ir_of(fa, api, True), tb - ir_of(fb, api, True)
        ba, bb = ir_of(fa, byte_path), ir_of(fb, byte_path)
        print("%-9s %-10s %14d %14d %7s %14d %14d %7s %14d %14d %7s" %
              (s, phase, ta, tb, ratio(ta, tb), la, lb, ratio(la, lb), ba, bb, ratio(ba, bb)))
EOF
