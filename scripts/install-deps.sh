#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when any is missing (apt-get, as root).
set -euo pipefail
# clang 16 and its runtime libraries build the fuzz targets (libFuzzer); g++ builds everything else.
# time (/usr/bin/time) measures the program's wall time and peak memory in the benchmark script.
packages=(g++ cmake ninja-build pkg-config libzstd-dev zlib1g-dev libssl-dev libfmt-dev
          nlohmann-json3-dev libgtest-dev libgmock-dev capnproto libcapnp-dev clang-16 libclang-rt-16-dev
          time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
