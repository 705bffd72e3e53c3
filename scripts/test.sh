#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build with all tests, then
# the Windows x86-64 cross build, whose unit tests run under Wine, and the
# system suite once more against the Windows .exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The whole suite under ASan and UBSan, then every fuzz target.
started=$SECONDS
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=ON -DRELAY_BUILD_TESTS=ON \
  -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "sanitizer build: $((SECONDS - started)) s"
started=$SECONDS
ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "sanitizer tests: $((SECONDS - started)) s"
started=$SECONDS
bash scripts/fuzz.sh 30
echo "fuzzers (build and runs): $((SECONDS - started)) s"

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build build-win -j "$jobs" --target scrcpy-relay unit_tests

# Wine: a prefix of its own in the build folder, and one persistent Wine server
# for every Windows process of the run. Warming it first starts Wine's helper
# processes (services.exe, winedevice.exe, ...) with no test pipes to inherit, so
# a service's output ends when the service does. The server is stopped on every
# way out, failed tests included. Wine converts the environment and file names
# through the locale's character set, hence UTF-8.
export WINEPREFIX="$PWD/build-win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  # Processes whose Wine server died before them are unknown to any server:
  # end this prefix's Wine processes by PID.
  local proc
  for proc in /proc/[0-9]*; do
    case "$(readlink "$proc/exe" 2>/dev/null)" in */wine/*) ;; *) continue ;; esac
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
mkdir -p "$WINEPREFIX"
stop_wine
trap stop_wine EXIT
wineserver -p >"$WINEPREFIX.log" 2>&1
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

ctest --test-dir build-win --output-on-failure

# The native system suite with the Windows service in place of the native one.
# One test at a time: now and then Wine 8's server fails an assertion and dies
# while it tears down the sockets of a service that has ended. Alone, a test
# loses nothing by it (scripts/wine-service.sh starts a new server for the next
# service); running beside it, another test's service would die with the server.
RELAY_SERVICE_COMMAND="$PWD/scripts/wine-service.sh $PWD/build-win/scrcpy-relay.exe" \
  ctest --test-dir build -L system --output-on-failure -j 1
