#!/usr/bin/env bash
# The soak, run by hand (not in CI): backup and restore cycles of the daemon
# against the test portal program on a changing tree with faults injected at
# the portal; every restore compared with the tree it backed up, the daemon's
# RSS and descriptors sampled; figures and a verdict at the end
# (scripts/soak.py --help for the options, e.g. --cycles 200 --seed 1).
#
# Builds the daemon and the test portal program with optimisation
# (RelWithDebInfo, in build-soak/ or ZYLOR_SOAK_BUILD_DIR), and runs in a
# private network namespace of its own, where the portal may take port 995
# and the daemon's API socket is its own. ZYLOR_SOAK_ZYLORD and
# ZYLOR_SOAK_TESTPORTAL name binaries built elsewhere (nothing is built).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n "${ZYLOR_SOAK_ZYLORD:-}" && -n "${ZYLOR_SOAK_TESTPORTAL:-}" ]]; then
  zylord=$ZYLOR_SOAK_ZYLORD
  testportal=$ZYLOR_SOAK_TESTPORTAL
else
  export CCACHE_BASEDIR="$PWD"
  jobs=${ZYLOR_JOBS:-$(nproc)}
  build=${ZYLOR_SOAK_BUILD_DIR:-build-soak}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYLOR_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target zylord zylor-testportal
  build=$(cd "$build" && pwd)
  zylord=$build/nas/zylord
  testportal=$build/testportal/zylor-testportal
fi

if [[ -z "${ZYLOR_SOAK_NETNS:-}" ]]; then
  ns=(unshare --net)
  [[ "$(id -u)" == 0 ]] || ns=(unshare --user --map-root-user --net)
  exec "${ns[@]}" env ZYLOR_SOAK_NETNS=1 ZYLOR_SOAK_ZYLORD="$zylord" ZYLOR_SOAK_TESTPORTAL="$testportal" \
    bash "$0" "$@"
fi
ip link set lo up
exec python3 scripts/soak.py --zylord "$zylord" --testportal "$testportal" "$@"
