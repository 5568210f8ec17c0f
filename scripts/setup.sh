#!/usr/bin/env bash
# Installs what building, testing, every CI step (scripts/ci.d) and the demo need on a
# Debian 12 machine (as root, or through sudo). Installs nothing that is already there.
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-14-dev clang-format clang-tidy git
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libmicrohttpd-dev chromium fonts-wqy-microhei python3 curl
  prometheus python3-prometheus-client
  redis-server redis-sentinel redis-tools openssh-server openssh-client sshpass
  libssl-dev openssl
  iproute2 util-linux mount coreutils debian-archive-keyring ca-certificates
  crossbuild-essential-arm64 qemu-user
  systemd dpkg-dev file time hyperfine
  binutils groff-base
  qemu-system-arm ipxe-qemu qemu-user-static mmdebstrap arch-test e2fsprogs
  linux-source-6.1 flex bison bc xz-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
