#!/usr/bin/env bash
# Installs what the build, the daemon and the tests need from Debian's packages.
# Runs apt-get update only when something is missing. Another install that
# holds apt's or dpkg's lock is waited for, up to ZYLOR_APT_LOCK_WAIT seconds
# (default 600), rather than failed on.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libdeflate-dev libsqlite3-dev libtinyxml-dev
  libboost-dev libboost-thread-dev libboost-date-time-dev
  uuid-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl gzip dnsmasq-base tzdata libxml2-utils telnet sqlite3 socat valgrind
  exfatprogs exfat-fuse stress-ng
  nginx curl
  # The sanitizer builds: clang, and lld, which links them (scripts/test.sh).
  clang-14 libclang-rt-14-dev lld-14
  python3
  # Tests print the stacks of a process that hangs before they kill it.
  gdb
  # Tests give files extended ACLs (setfacl).
  acl
)
# The 32-bit ARM build (scripts/test32.sh): the cross compiler, the armhf
# libraries from the same package source, and qemu-arm to run the programs.
ARM_PACKAGES=(
  g++-arm-linux-gnueabihf qemu-user
  libssl-dev:armhf zlib1g-dev:armhf libdeflate-dev:armhf libsqlite3-dev:armhf libtinyxml-dev:armhf
  libboost-dev:armhf libboost-thread-dev:armhf libboost-date-time-dev:armhf
  uuid-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

added_arch=false
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  added_arch=true
fi

missing=()
for p in "${PACKAGES[@]}" "${ARM_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || $added_arch; then
  wait=${ZYLOR_APT_LOCK_WAIT:-600}
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o "DPkg::Lock::Timeout=$wait")
  [ -z "$SUDO" ] || apt=("$SUDO" "${apt[@]}")
  echo "installing: ${missing[*]}"
  # apt-get update takes its lists' lock without that wait: tried again.
  until=$((SECONDS + wait))
  until "${apt[@]}" update; do
    if [ "$SECONDS" -ge "$until" ]; then
      echo "apt-get update failed for ${wait} s" >&2
      exit 1
    fi
    echo "apt-get update failed; trying again in 10 s"
    sleep 10
  done
  [ ${#missing[@]} -eq 0 ] || "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
