#!/usr/bin/env bash
# Finds the tests that pass only on a fast machine. Builds and runs the
# ThreadSanitizer suite and the ASan and UBSan suite (the stages of
# scripts/test.sh) on a few processors that stress-ng keeps busy, pinned to
# the same processors: each test up to ZYLOR_STRESS_REPEAT times (default 3)
# until it fails, then the whole suite once in random order; then the same
# on the first of those processors alone. Every pass runs to its end; the
# summary names the tests that failed in each.
#
#   scripts/stress-test.sh [tsan] [asan]      (default: both)
#
# ZYLOR_STRESS_CPUS: the processors, as taskset takes them (default 0,1).
# ZYLOR_STRESS_LOAD: how busy stress-ng keeps each of them, in % (default 60).
# ZYLOR_STRESS_ONLY: a ctest -R pattern, to run again only the tests that
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=${ZYLOR_STRESS_CPUS:-0,1}
if [ -z "${ZYLOR_STRESS_PINNED:-}" ]; then
  ZYLOR_STRESS_PINNED=1 exec taskset -c "$cpus" bash "$0" "$@"
fi
load=${ZYLOR_STRESS_LOAD:-60}
repeat=${ZYLOR_STRESS_REPEAT:-3}
only=()
[ -z "${ZYLOR_STRESS_ONLY:-}" ] || only=(-R "$ZYLOR_STRESS_ONLY")
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(tsan asan)
for suite in "${suites[@]}"; do
  case "$suite" in
    tsan | asan) ;;
    *)
      echo "usage: $0 [tsan] [asan]" >&2
      exit 2
      ;;
  esac
done

# The stages, their build folders and their options; ZYLOR_JOBS is the
# number of processors we are pinned to.
ZYLOR_JOBS=$(nproc)
export ZYLOR_JOBS
# shellcheck source=scripts/test.sh
source scripts/test.sh

loader=""
stop_load() {
  if [ -n "$loader" ]; then
    kill "$loader" 2> /dev/null || true
    wait "$loader" 2> /dev/null || true
  fi
  loader=""
}
# test.sh's report, which reads how the script ended.
finish() {
  local code=$?
  set +e
  stop_load
  (exit "$code")
  report
}
trap finish EXIT

failed=()
# pass NAME SUITE CTEST-OPTIONS...: one run of a suite's tests, timed like
# a stage; its failures are kept and the next pass goes on.
pass() {
  local name=$1 suite=$2
  shift 2
  local dir="$build" from=$SECONDS rc=0  # test.sh's
  [ "$suite" = asan ] || dir="$build-tsan"
  echo "== $name"
  "${suite}_tests" "${only[@]}" "$@" || rc=$?
  local took
  took="$(minutes $((SECONDS - from)))"
  if [ "$rc" -ne 0 ]; then
    took+=", failed"
    failed+=("$name: $(cut -d: -f2 "$dir/Testing/Temporary/LastTestsFailed.log" 2> /dev/null | tr '\n' ' ')")
  fi
  times+=("$(printf '%-34s' "$name:") $took")
  echo "== $name: $took"
}

stage "packages" bash scripts/install-deps.sh
for suite in "${suites[@]}"; do
  stage "$suite build" "${suite}_build"
done

one=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
for processors in "$cpus" "$one"; do
  taskset -pc "$processors" $$ > /dev/null
  count=$(nproc)
  # As in CI: twice as many tests at once as processors (test.sh's).
  # shellcheck disable=SC2034
  tests=$((count * 2))
  stress-ng --cpu "$count" --cpu-load "$load" --timeout 0 --quiet &
  loader=$!
  for suite in "${suites[@]}"; do
    pass "$suite on $count processor(s), repeated" "$suite" --repeat "until-fail:$repeat"
    pass "$suite on $count processor(s), random order" "$suite" --schedule-random
  done
  stop_load
done

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "== every pass green"
else
  echo "== failed:"
  for line in "${failed[@]}"; do echo "   $line"; done
  exit 1
fi
