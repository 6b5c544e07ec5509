#!/usr/bin/env bash
# Installs what is missing, runs every test under ThreadSanitizer, the
# valgrind tests, then builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then runs the fuzz targets
# briefly under libFuzzer; warnings are errors. Reuses build/, build-tsan/,
# build-valgrind/ and build-fuzz/ between runs. ZYLOR_JOBS sets how many jobs
# build and test at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs=${ZYLOR_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZYLOR_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi
build=${ZYLOR_BUILD_DIR:-build}
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYLOR_TESTS=ON -DZYLOR_WERROR=ON)

# Every test of every library under ThreadSanitizer.
tsan=${build}-tsan
cmake -S . -B "$tsan" "${configure[@]}" -DZYLOR_TSAN=ON
cmake --build "$tsan" -j "$jobs" --target zylor_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -L tsan -j "$jobs" --output-on-failure --timeout 300 --no-tests=error

# The valgrind tests, which need a build without sanitizers.
plain=${build}-valgrind
cmake -S . -B "$plain" "${configure[@]}"
cmake --build "$plain" -j "$jobs" --target zylor_valgrind_tests
ctest --test-dir "$plain" -L valgrind --output-on-failure --no-tests=error

# Then everything, with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B "$build" "${configure[@]}" -DZYLOR_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "$@"

# The fuzz targets under libFuzzer (clang), each for a share of a fixed time;
# only the libraries they link are built.
fuzz=${build}-fuzz
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYLOR_FUZZ=ON -DZYLOR_TESTS=OFF -DZYLOR_WERROR=ON
cmake --build "$fuzz" -j "$jobs" --target fuzz_targets
bash scripts/fuzz.sh "$fuzz" "${ZYLOR_FUZZ_SECONDS:-50}"
