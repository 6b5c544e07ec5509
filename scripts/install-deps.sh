#!/usr/bin/env bash
# Installs what the build, the daemon and the tests need from Debian's packages.
# Runs apt-get update only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libdeflate-dev libsqlite3-dev libtinyxml-dev
  libboost-dev libboost-thread-dev libboost-date-time-dev
  uuid-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl gzip dnsmasq-base tzdata libxml2-utils telnet sqlite3 socat valgrind
  nginx curl
  clang-14 libclang-rt-14-dev
  python3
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
# Another process may hold apt's lock for a while: waited for, not failed.
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)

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
  echo "installing: ${missing[*]}"
  $SUDO "${APT[@]}" update -q
  $SUDO "${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
