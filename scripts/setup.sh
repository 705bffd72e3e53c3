#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing: for running ("run"), for a
# lab's USB host run by systemd ("host"), for the demo with a simulated device
# ("demo"), or for building and testing everything
# ("test", which also installs the browser tests' playwright-core from npm; the
# browser is Debian's chromium, nothing downloads one). Needs root for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-run}"
packages=(g++ cmake ninja-build libboost1.81-dev nlohmann-json3-dev adb)
# curl fetches the scrcpy server file when it is missing (scripts/fetch-server.sh).
packages+=(curl ca-certificates)
case "$mode" in
  demo) packages+=(python3) ;;
  # The udev rules that give the group plugdev (the ADB server's unit) the phones.
  host) packages+=(android-sdk-platform-tools-common) ;;
  test)
    # socat is the plain relay that bench/bridge_bench measures the service
    # against, and wrk the HTTP client that drives its device list.
    packages+=(googletest libgtest-dev python3 socat wrk g++-mingw-w64-x86-64-posix wine wine64 chromium)
    # ffmpeg's ffprobe reads the viewer's MP4 files in its tests (and makes the test clips).
    packages+=(ffmpeg)
    # clang with its runtime for the libFuzzer targets, iproute2 for the dead-peer
    # test's network namespace, util-linux's prlimit for the descriptor-limit tests.
    packages+=(clang libclang-rt-14-dev iproute2 util-linux)
    # The lab front's tests run Debian's nginx, with certificates and passwords
    # from openssl; systemd-analyze checks the units in deploy/systemd.
    packages+=(nginx openssl systemd)
    # A Node.js from elsewhere (with its own npm) counts as installed.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    ;;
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

if [[ "$mode" == test ]]; then
  # playwright-core as locked, unless that version is installed already.
  version() { node -p "require('./tests/web/$1').$2" 2>/dev/null || true; }
  locked="$(version package-lock.json "packages['node_modules/playwright-core'].version")"
  installed="$(version node_modules/playwright-core/package.json version)"
  if [[ "$locked" != "$installed" ]]; then
    echo "installing playwright-core $locked for the browser tests"
    npm ci --prefix tests/web --no-audit --no-fund --loglevel=error >/dev/null
  fi
fi
