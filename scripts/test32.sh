#!/usr/bin/env bash
# The 32-bit build for the appliance's instruction set, 32-bit ARM (armhf:
# long, size_t and time_t of 32 bits, char unsigned), of the daemon, the
# test portal and the tests of sizes, offsets, times and wire formats; the
# programs run under qemu-arm. Warnings are errors. No sanitizers, optimised
# a little: one test backs up and restores a sparse file of 4.5 GiB.
#   scripts/test32.sh [build|test|all] [ctest arguments...]   (default: all)
# Reuses build-armhf/ (ZYLOR_BUILD_DIR-armhf) and the compiler cache;
# ZYLOR_JOBS as in scripts/test.sh. scripts/install-deps.sh installs the
# cross compiler, the armhf libraries and qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
[ $# -gt 0 ] && shift
jobs=${ZYLOR_JOBS:-$(nproc)}
dir=${ZYLOR_BUILD_DIR:-build}-armhf
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

# The data model and database, the streams and byte codecs, the chunker and
# chunk formats, the cloud cache, the cloud engine's file tests and
# messages, whole backups and restores (a sparse file over 4 GiB among
# them), the portal's wire streams and store, and the daemon's whole-tree
# run. (The fuzz seeds of the wire parsers, "^fuzz/(tlv|zytp_frame|...)_fuzz"
# with the target fuzz_targets, pass there too but cost CI a minute.)
only="^db/(BaseTypes|DataSet|DataSetXml|DataSetIndex|XmlText|XmlQuickReader|XmlTree|FileConfigStore|PersistentDBEngine|DB|DBLog)_test"
only+=";^common/(Clock|AesStream|BufferStream|ByteCodec|FdStream|FSUtils|Gzip[A-Za-z]*|Streams|TimeDate|StringUtils|AtomicFile)_test"
only+=";^cloud/(Chunk[A-Za-z]*|RabinHash32|MD5Stream|CloudMessages|CloudUtils|CloudCache[A-Za-z]*|CloudFileInputStream|FileSync|LocalFS|SmallFileReader|CloudRun|CloudRunLargeFile)_test"
only+=";^nas/portal/TLVStreams_test;^nas/ZylordWholeTree_test"
only+=";^testportal/CloudStore_test"

build() {
  cmake -S . -B "$dir" -G Ninja --toolchain cmake/armhf-linux-gnueabihf.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 \
    -DZYLOR_TESTS=ON -DZYLOR_WERROR=${ZYLOR_WERROR32:-ON} -DZYLOR_UNITY_ALL=ON "-DZYLOR_TEST_ONLY=$only"
  cmake --build "$dir" -j "$jobs" --target zylor_tests zylord zylor-testportal
}

# The tests start the daemon and the test portal as programs of their own:
# the kernel hands every 32-bit ARM program to qemu-arm (binfmt_misc), as
# Debian's qemu-user-binfmt would have it do.
arm_programs_run() {
  "$dir/common/common_tests" --gtest_list_tests > /dev/null 2>&1
}
use_qemu() {
  arm_programs_run && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local misc=/proc/sys/fs/binfmt_misc
  [ -e "$misc/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$misc"
  [ -e "$misc/zylor-arm" ] || printf '%s' ':zylor-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm:F' |
    $sudo tee "$misc/register" > /dev/null
  arm_programs_run || { echo "32-bit ARM programs do not run here (qemu-arm)" >&2; exit 1; }
}

run() {
  # The daemon is a 32-bit ARM program; a host build here would not show
  # what this one is for.
  [ "$(od -An -tx1 -j4 -N1 "$dir/nas/zylord")" = " 01" ] || { echo "$dir/nas/zylord is not 32-bit" >&2; exit 1; }
  use_qemu
  local large=CloudRunFixture.SparseFileOverFourGiBComesBackIdentical
  if [ $# -gt 0 ]; then
    # Tests of your choosing, the large file's started first when chosen.
    local costs="$dir/Testing/Temporary/CTestCostData.txt"
    if [ ! -f "$costs" ]; then
      mkdir -p "$(dirname "$costs")"
      printf '%s 1 600\n---\n' "$large" > "$costs"
    fi
    ZYLOR_LARGE_FILE_TESTS=1 \
      ctest --test-dir "$dir" -j "$((jobs * 2))" --output-on-failure --timeout 900 --no-tests=error "$@"
    return
  fi
  # The large file's backup and restore is one process that takes a
  # processor for two minutes or more: it runs beside the others at their
  # full priority, the others niced. Sharing two processors with three
  # other tests it took three times as long, and the stage waited for it.
  local log="$dir/large-file-test.log" rc=0
  ZYLOR_LARGE_FILE_TESTS=1 timeout -k 10 1800 "$dir/cloud/cloud_tests" --gtest_filter="$large" > "$log" 2>&1 &
  large_pid=$!
  # A background job ignores Ctrl-C: ended with the script however it ends.
  trap 'kill -TERM "$large_pid" 2> /dev/null || true' EXIT
  nice -n 19 ctest --test-dir "$dir" -j "$((jobs * 2))" -E "^$large\$" --output-on-failure --timeout 900 --no-tests=error || rc=$?
  local waited=0
  wait "$large_pid" || waited=$?
  trap - EXIT
  # A filter that matched nothing would pass too.
  if [ "$waited" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' "$log"; then
    echo "$large: passed ($(grep -m1 -o '[0-9]* ms total' "$log" || true))"
  else
    echo "$large FAILED:" >&2
    tail -n 80 "$log" >&2
    rc=1
  fi
  return "$rc"
}

case "$what" in
  build) build ;;
  test) run "$@" ;;
  all) build && run "$@" ;;
  *) echo "usage: $0 [build|test|all] [ctest arguments...]" >&2; exit 2 ;;
esac
