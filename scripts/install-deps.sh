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
  exfatprogs exfat-fuse
  nginx curl
  clang-14 libclang-rt-14-dev
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
