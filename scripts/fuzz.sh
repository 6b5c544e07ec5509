#!/usr/bin/env bash
# Runs every fuzz target of a ZYLOR_FUZZ build for an equal share of a fixed
# total time (default 50 s), from its seeds and what earlier runs found;
# ZYLOR_FUZZ_JOBS targets at once (default 1), each for its whole share.
# Fails on a crash, leak, hang or failed round trip; the input is kept in
# BUILD_DIR/fuzz-artifacts/. TARGET names one target (dataset_xml for
# BUILD_DIR/fuzz/dataset_xml_fuzz); by default every one. How to build the
# targets and fuzz longer: docs/testing.md, "Fuzzing".
#
# Usage: scripts/fuzz.sh BUILD_DIR [TOTAL_SECONDS] [TARGET...]
#
# Exit status: 0 when every target held, 1 when one failed (its log's end
# is printed), 2 for a wrong command line or a folder without fuzz targets.
set -euo pipefail
usage="usage: scripts/fuzz.sh BUILD_DIR [TOTAL_SECONDS] [TARGET...] (scripts/fuzz.sh --help tells more)"
case "${1:-}" in
  --help|-h)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0 ;;
  "") echo "$usage" >&2; exit 2 ;;
  -*) echo "scripts/fuzz.sh: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
build=$1
total=${2:-50}
if ! [[ "$total" =~ ^[1-9][0-9]*$ ]]; then
  echo "scripts/fuzz.sh: TOTAL_SECONDS must be a positive number of seconds, not '$total'" >&2
  echo "$usage" >&2
  exit 2
fi
shift $(( $# < 2 ? $# : 2 ))
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do
    [ -x "$build/fuzz/${name}_fuzz" ] || { echo "scripts/fuzz.sh: no fuzz target $build/fuzz/${name}_fuzz" >&2; exit 2; }
    targets+=("$build/fuzz/${name}_fuzz")
  done
else
  targets=("$build"/fuzz/*_fuzz)
fi
if ! [ -x "${targets[0]}" ]; then
  echo "scripts/fuzz.sh: no fuzz targets in $build/fuzz (build them first: docs/testing.md, \"Fuzzing\")" >&2
  exit 2
fi
per=$(( total / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1

mkdir -p "$build/fuzz-artifacts"
# fuzz_one TARGET: one target for its share; says how it went.
fuzz_one() {
  local target=$1 name corpus log
  name=$(basename "$target" _fuzz)
  # New inputs go to the build's own corpus; the seeds stay as they are.
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  log="$build/fuzz-artifacts/$name.log"
  if "$target" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$name-" \
       "$corpus" "$root/fuzz/corpus/$name" > "$log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${per}s, ok"
  else
    echo "fuzz $name: FAILED" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

jobs=${ZYLOR_FUZZ_JOBS:-1}
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  [ "$failed" -eq 0 ] || break
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
