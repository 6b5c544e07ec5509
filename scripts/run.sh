#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground on
# the embedded default: the schema and certificates of data/etc and a local
# folder (.run/) that stands in for the appliance's store, working copy,
# helper programs and storage. SIGTERM (or Ctrl-C) stops it. ZYLOR_JOBS sets
# how many jobs build at once (default: one per processor).
#
# Beside it runs the test portal (zylor-testportal) on loopback at the
# portal's port, 995, with the account "demo" (password "demo-password"), and
# the daemon's portal settings are pointed at it, so the daemon attaches and
# logs in on its own. Port 995 needs root: as root both run on this
# machine's loopback; otherwise the script runs them in a private network
# namespace of its own (ZYLOR_RUN_PORTAL=0: no portal).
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
cmake --build "$build" -j "$jobs" --target zylord zylor-testportal

# Without root, into user and network namespaces of our own, where we may
# bind port 995 (ZYLOR_RUN_NETNS marks the second run).
portal=${ZYLOR_RUN_PORTAL:-1}
if [[ "$portal" == 1 && "$(id -u)" != 0 && -z "${ZYLOR_RUN_NETNS:-}" ]]; then
  if unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net env ZYLOR_RUN_NETNS=1 bash "$0" "$@"
  fi
  echo "run.sh: not root and no namespaces allowed: running without the test portal" >&2
  portal=0
fi
[[ -n "${ZYLOR_RUN_NETNS:-}" ]] && ip link set lo up

root="$PWD/.run"
mkdir -p "$root/db1" "$root/db2" "$root/pid" "$root/bin" "$root/storage"
# The store helper's stand-in logs its calls to .run/bin/conf-access.log;
# the sample parameters file makes the device an R310.
cp nas/device/tests/zylor-conf-access "$root/bin/"
# The appliance's snapshot tool ("snap level" on the command line) has a
# fixed path: our stand-in, which logs its calls to .run/sbin/snapshot.log,
# is mounted over /usr/sbin for the daemon alone, in a mount namespace of
# its own.
mkdir -p "$root/sbin"
cp nas/cli/tests/snapshot "$root/sbin/"
daemon=("$build/nas/zylord")
if unshare --mount --propagation private true 2>/dev/null; then
  daemon=(unshare --mount --propagation private sh -c 'mount --bind "$0" /usr/sbin && exec "$@"'
          "$root/sbin" "$build/nas/zylord")
else
  echo "run.sh: no mount namespace allowed: \"snap level\" finds no snapshot tool" >&2
fi
[ -e "$root/dev_params" ] || printf 'board_id=Duobay_M\nsn=SN0001\nmac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n' \
  > "$root/dev_params"
export ZYLOR_ETCDIR="$PWD/data/etc"
if [[ "$portal" == 1 ]]; then
  # The portal's CA joins the schema in a folder of their own.
  mkdir -p "$root/etc" "$root/portal"
  rm -f "$root/portal/port"
  "$build/testportal/zylor-testportal" --state "$root/portal" --port 995 --name 127.0.0.1 \
    --account demo:demo-password:demo-passphrase &
  portal_pid=$!
  for _ in $(seq 1 100); do [[ -e "$root/portal/port" ]] && break; sleep 0.1; done
  ln -sf "$PWD/data/etc/schema.xml" "$root/etc/schema.xml"
  cp "$root/portal/trustedCAs.pem" "$root/etc/trustedCAs.pem"
  export ZYLOR_ETCDIR="$root/etc"
  export ZYLOR_DEBUG=1
fi
export ZYLOR_DBDIR="$root/db1"
export ZYLOR_DEV_PARAMS="$root/dev_params"
export ZYLOR_PIDDIR="$root/pid"
export ZYLOR_BINDIR="$root/bin"
export ZYLOR_STORAGEDIR="$root/storage"

# Ctrl-C reaches the daemon as SIGTERM, its ordinary way to stop.
trap 'kill -TERM "$pid" 2>/dev/null' INT TERM
"${daemon[@]}" "$@" &
pid=$!
if [[ "$portal" == 1 ]]; then
  # The portal account, through the command line once it listens. The test
  # portal forgets its devices when it stops: the secret goes, and the
  # daemon attaches afresh.
  for _ in $(seq 1 100); do
    if exec 3<>/dev/tcp/127.0.0.1/8000; then
      printf 'set /config/services serverName 127.0.0.1 user demo password demo-password sharedSecret NULL\r\nexit\r\n' >&3
      sleep 1
      exec 3>&-
      break
    fi 2>/dev/null
    sleep 0.1
  done
fi
wait "$pid" || wait "$pid"
[[ -n "${portal_pid:-}" ]] && kill -TERM "$portal_pid" 2>/dev/null && wait "$portal_pid"
true
