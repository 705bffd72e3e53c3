#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing: for running ("run"), for the
# demo with a simulated device ("demo"), or for building and testing everything
# ("test"). Needs root for apt-get.
set -euo pipefail

packages=(g++ cmake ninja-build libboost1.81-dev nlohmann-json3-dev adb)
case "${1:-run}" in
  demo) packages+=(python3) ;;
  # socat is the plain relay that bench/bridge_bench measures the service against.
  test) packages+=(googletest libgtest-dev python3 socat g++-mingw-w64-x86-64-posix wine wine64) ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
