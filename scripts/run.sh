#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground on
# the embedded default: the schema and certificates of data/etc and a local
# folder (.run/) that stands in for the appliance's store, working copy,
# helper programs and storage. SIGTERM (or Ctrl-C) stops it. ZYLOR_JOBS sets
# how many jobs build at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD"
jobs=${ZYLOR_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "ZYLOR_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi
build=${ZYLOR_RUN_BUILD_DIR:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYLOR_TESTS=OFF
cmake --build "$build" -j "$jobs" --target zylord

root="$PWD/.run"
mkdir -p "$root/db1" "$root/db2" "$root/pid" "$root/bin" "$root/storage"
# The store helper's stand-in logs its calls to .run/bin/conf-access.log;
# the sample parameters file makes the device an R310.
cp nas/device/tests/zylor-conf-access "$root/bin/"
[ -e "$root/dev_params" ] || printf 'board_id=Duobay_M\nsn=SN0001\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n' \
  > "$root/dev_params"
export ZYLOR_ETCDIR="$PWD/data/etc"
export ZYLOR_DBDIR="$root/db1"
export ZYLOR_DEV_PARAMS="$root/dev_params"
export ZYLOR_PIDDIR="$root/pid"
export ZYLOR_BINDIR="$root/bin"
export ZYLOR_STORAGEDIR="$root/storage"

# Ctrl-C reaches the daemon as SIGTERM, its ordinary way to stop.
trap 'kill -TERM "$pid" 2>/dev/null' INT TERM
"$build/nas/zylord" "$@" &
pid=$!
wait "$pid" || wait "$pid"
