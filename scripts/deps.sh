#!/usr/bin/env bash
# Installs the Debian packages the relay, its tests and its benchmarks need.
# Does nothing (no apt-get update either) when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++
  libssl-dev nlohmann-json3-dev liburiparser-dev libcpp-httplib-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-websockets python3-pytest openssl procps iproute2
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(gnuplot-nox valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
