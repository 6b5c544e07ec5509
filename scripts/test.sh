#!/usr/bin/env bash
# Installs what is missing, runs the tests of threaded code under
# ThreadSanitizer, the valgrind tests, then builds the tests with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# runs the fuzz targets briefly under libFuzzer, then builds for 32-bit ARM
# and runs the tests of sizes, offsets, times and wire formats there under
# qemu-arm (scripts/test32.sh); warnings are errors. Each
# stage builds only what it runs and prints how long it took. Reuses build/,
# build-tsan/, build-valgrind/ and build-armhf/ between runs, and the compiler
# cache (ccache's own folder, outside the tree) between clones. ZYLOR_JOBS
# sets how many jobs build at once (default: one per processor); twice as
# many tests run at once, since a test of the whole daemon spends much of
# its time waiting for the daemon and the test portal.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ZYLOR_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZYLOR_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi
tests=$((jobs * 2))
build=${ZYLOR_BUILD_DIR:-build}
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYLOR_TESTS=ON -DZYLOR_WERROR=ON)

# Paths are hashed relative to the tree, and the build folder's own path
# not at all, so a clean clone anywhere hits what an earlier one compiled.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# The tests start zylorctl and the other scripts ("#!/usr/bin/env python3")
# thousands of times: Debian's own python3 comes first in their PATH, ahead
# of a version manager's shim (pyenv's took ten times the processor time
# of the start it leads to).
pybin=$(mktemp -d)
if [ -x /usr/bin/python3 ]; then
  ln -s /usr/bin/python3 "$pybin/python3"
  export PATH="$pybin:$PATH"
fi

started=$SECONDS
times=()
# What failed, a line a test, printed last (see run_ctest).
digest=$(mktemp)
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
report() {
  local rc=$?
  echo
  echo "== stage times"
  local line
  for line in "${times[@]}"; do echo "   $line"; done
  echo "   total: $(minutes $((SECONDS - started)))"
  if command -v ccache > /dev/null; then
    echo "   compiler cache: $(ccache --print-stats 2> /dev/null |
      awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
                  $1 == "cache_miss" { miss += $2 }
                  END { printf "%d hits, %d misses", hit, miss }')"
  fi
  [ "$rc" -eq 0 ] || echo "   FAILED (exit $rc)"
  cat "$digest"
  rm -f "$digest"
  rm -rf "$pybin"
}
trap report EXIT

# stage NAME COMMAND...: runs the command and keeps how long it took.
stage() {
  local name=$1
  shift
  local from=$SECONDS
  echo "== $name"
  "$@"
  times+=("$(printf '%-34s' "$name:") $(minutes $((SECONDS - from)))")
  echo "== $name: $(minutes $((SECONDS - from)))"
}

# ctest starts the tests that took longest first when it knows their times;
# a clean clone gets those of the last run on this machine, kept beside the
# compiler cache.
costs=${XDG_CACHE_HOME:-$HOME/.cache}/zylor-test-times
run_ctest() {
  local dir=$1 name=$2
  shift 2
  local known="$dir/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$known" ] && [ -f "$costs/$name" ]; then
    mkdir -p "$(dirname "$known")"
    cp "$costs/$name" "$known"
  fi
  local rc=0
  ctest --test-dir "$dir" "$@" || rc=$?
  [ "$rc" -eq 0 ] || python3 scripts/failure-digest.py "$name" "$dir/Testing/Temporary/LastTest.log" >> "$digest" || true
  if [ -f "$known" ]; then
    mkdir -p "$costs"
    cp "$known" "$costs/$name"
  fi
  return "$rc"
}

# The sanitizer builds use clang. gcc registers each of the hundreds of
# thousands of records UBSan keeps for its checks as an ASan global, which
# took 0.4 s at every start of a test program (every test is one, and many
# start the daemon); and clang's ThreadSanitizer runs the tests in about
# two thirds of the time of gcc's. gcc still builds the valgrind tests and
# the 32-bit target, warnings as errors.
sanitizing=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
            -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
# The product's code at -O1 with line tables (all a sanitizer's report and a
# hang's stacks need), the tests' own at -O0; each whole-daemon test in one
# of the two sanitizer stages (cmake/DaemonTestStages.cmake). On two
# processors the whole run took 81 minutes without these.
sanitized_tests=(-DZYLOR_UNITY_ALL=ON -DZYLOR_PRODUCT_OPT=-O1 -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
                 -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DZYLOR_DAEMON_TESTS_ONCE=ON)

tsan_build() {
  cmake -S . -B "$build-tsan" "${configure[@]}" "${sanitizing[@]}" "${sanitized_tests[@]}" -DZYLOR_TSAN=ON
  cmake --build "$build-tsan" -j "$jobs" --target zylor_tests
}
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    run_ctest "$build-tsan" tsan -L tsan -j "$tests" --output-on-failure --timeout 600 --no-tests=error "$@"
}
valgrind_build() {
  cmake -S . -B "$build-valgrind" "${configure[@]}" -DZYLOR_UNITY_ALL=ON
  cmake --build "$build-valgrind" -j "$jobs" --target zylor_valgrind_tests
}
valgrind_tests() {
  run_ctest "$build-valgrind" valgrind -L valgrind -j "$jobs" --output-on-failure --no-tests=error
}
# The ASan and UBSan build has the fuzzers' coverage too (ZYLOR_FUZZ): its
# fuzz targets replay their seeds among the tests, then run under libFuzzer.
# A build of their own took a stage's minutes on two processors.
asan_build() {
  cmake -S . -B "$build" "${configure[@]}" "${sanitizing[@]}" "${sanitized_tests[@]}" -DZYLOR_SANITIZE=ON \
    -DZYLOR_FUZZ=ON
  cmake --build "$build" -j "$jobs" --target zylor_tests fuzz_targets
}
# Freed memory waits in a quarantine of 32 MB before reuse, not ASan's
# 256: a whole-daemon test's processes held 670 MB instead of 190, and the
# pages cost the stage a tenth of its processor time.
asan_tests() {
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:quarantine_size_mb=32" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest "$build" asan -j "$tests" --output-on-failure --timeout 600 --no-tests=error "$@"
}
# Each fuzz target for its share of a fixed time.
fuzz_run() {
  ZYLOR_FUZZ_JOBS=$jobs bash scripts/fuzz.sh "$build" "${ZYLOR_FUZZ_SECONDS:-50}"
}

# scripts/stress-test.sh runs these stages its own way.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

stage "packages" bash scripts/install-deps.sh
stage "ThreadSanitizer build" tsan_build
stage "ThreadSanitizer tests" tsan_tests
stage "valgrind build" valgrind_build
stage "valgrind tests" valgrind_tests
stage "ASan and UBSan build" asan_build
stage "ASan and UBSan tests" asan_tests "$@"
stage "fuzz run" fuzz_run
stage "32-bit ARM build" bash scripts/test32.sh build
stage "32-bit ARM tests" bash scripts/test32.sh test
