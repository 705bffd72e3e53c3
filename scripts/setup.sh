#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing: for running ("run"), for the
# demo with a simulated device ("demo"), or for building and testing everything
# ("test"). Needs root for apt-get.
set -euo pipefail

packages=(g++ cmake ninja-build libboost1.81-dev nlohmann-json3-dev adb)
case "${1:-run}" in
  demo) packages+=(python3) ;;
  test) packages+=(googletest libgtest-dev python3 g++-mingw-w64-x86-64-posix wine wine64) ;;
esac

# ---- hardening: fuzz, sanitizer and network-namespace tests ----
# clang with its runtime for the libFuzzer targets, iproute2 for the dead-peer
# test's network namespace, util-linux's prlimit for the descriptor-limit tests.
if [[ "${1:-run}" == test ]]; then
  packages+=(clang libclang-rt-14-dev iproute2 util-linux)
fi
# ---- end of hardening ----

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
