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
mkdir -p "$root/db" "$root/pid" "$root/bin" "$root/storage"
export ZYLOR_ETCDIR="$PWD/data/etc"
export ZYLOR_DBDIR="$root/db"
export ZYLOR_PIDDIR="$root/pid"
export ZYLOR_BINDIR="$root/bin"
export ZYLOR_STORAGEDIR="$root/storage"

# Ctrl-C reaches the daemon as SIGTERM, its ordinary way to stop.
trap 'kill -TERM "$pid" 2>/dev/null' INT TERM
"$build/nas/zylord" "$@" &
pid=$!
wait "$pid" || wait "$pid"
