#!/usr/bin/env bash
# Runs every fuzz target of a ZYLOR_FUZZ build (see README, "Fuzzing") for an
# equal share of a fixed total time, from its seeds and what earlier runs
# found; ZYLOR_FUZZ_JOBS targets at once (default 1), each for its whole
# share. Fails on a crash, leak, hang or failed round trip; the input is
# kept in <build>/fuzz-artifacts/.
#   scripts/fuzz.sh BUILD_DIR [TOTAL_SECONDS] [TARGET...]
set -euo pipefail
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [TOTAL_SECONDS] [TARGET...]}
total=${2:-50}
shift $(( $# < 2 ? $# : 2 ))
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("$build/fuzz/${name}_fuzz"); done
else
  targets=("$build"/fuzz/*_fuzz)
fi
[ -x "${targets[0]}" ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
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
