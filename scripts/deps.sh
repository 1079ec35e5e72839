#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the client and the tests need.
# apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libssl-dev openssl zlib1g-dev
  # programs the client runs
  zip unzip dash util-linux
  rdesktop freerdp2-x11
  cups-client cups-bsd
  # tests: display, printing scheduler, real remote-desktop servers
  xvfb xauth x11-utils imagemagick cups
  freerdp2-shadow-x11 winpr-utils xrdp
  # tests: the bytes xfreerdp gets through a tunnel, counted on the loopback
  tcpdump
  # tests: a zip library other than the zip program
  python3
  clang libclang-rt-14-dev
  # benchmarks: the relays the tunnels are measured against
  socat stunnel4
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
