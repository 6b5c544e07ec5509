#!/usr/bin/env bash
# Installs what is missing, runs the thread tests under ThreadSanitizer, then
# builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then runs the fuzz targets briefly under libFuzzer. Reuses
# build/, build-tsan/ and build-fuzz/ between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs=$(nproc)
build=${ZYLOR_BUILD_DIR:-build}

# The tests of code that other threads enter, under ThreadSanitizer.
tsan=${build}-tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYLOR_TSAN=ON -DZYLOR_TESTS=ON
cmake --build "$tsan" -j "$jobs" --target common_tests libagent_tests libmodules_tests nas_tests \
  testportal_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -L tsan -j "$jobs" --output-on-failure --timeout 300

# Then everything, with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYLOR_SANITIZE=ON -DZYLOR_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"

# The fuzz targets under libFuzzer (clang), each for a share of a fixed time;
# only the libraries they link are built.
fuzz=${build}-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYLOR_FUZZ=ON -DZYLOR_TESTS=OFF
cmake --build "$fuzz" -j "$jobs" --target fuzz_targets
bash scripts/fuzz.sh "$fuzz" "${ZYLOR_FUZZ_SECONDS:-50}"
