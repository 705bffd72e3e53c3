#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build with all its tests; the
# C++ tests again under ASan and UBSan (clang, Debug), in a tree that also holds
# the fuzz targets, which then run; the Windows x86-64 cross build, whose unit
# tests run under Wine, and the system suite once more against the Windows .exe
# under Wine.
#
# The tests mostly wait (on real processes, browsers, Wine), so the steps that
# compute (the Windows and sanitizer builds, the fuzzers) run beside them at a
# low priority: they take what the tests leave idle. A step in the
# background keeps its output in build-logs/ and shows it when it ends; the
# first step that fails ends the run with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
jobs="$(nproc)"
start=$SECONDS
mkdir -p build-logs
say() { echo "== $* after $((SECONDS - start)) s"; }

declare -A running
background() {
  local name="$1"
  shift
  ("$@") >"build-logs/$name.log" 2>&1 &
  running[$name]=$!
}
finish() {
  local name="$1" status=0
  wait "${running[$name]}" || status=$?
  cat "build-logs/$name.log"
  say "$name ended with status $status"
  return "$status"
}

native_build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=ON >/dev/null
  cmake --build build -j "$jobs"
}
windows_build() {
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
  # Ahead of the sanitizer build: its tests after it run one at a time, and
  # take longer than the sanitizer tests, which run four at a time.
  nice -n 10 cmake --build build-win -j "$jobs" --target scrcpy-relay unit_tests
}
sanitizer_build() {
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAY_BUILD_FUZZ=ON \
    -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
  nice -n 19 cmake --build build-asan -j "$jobs"
}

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
    if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
windows_tests() {
  mkdir -p "$WINEPREFIX"
  stop_wine
  wineserver -p >"$WINEPREFIX.log" 2>&1
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
  ctest --test-dir build-win --output-on-failure
  # The native system suite with the Windows service in place of the native one.
  # One test at a time: now and then Wine 8's server fails an assertion and dies
  # while it tears down the sockets of a service that has ended. Alone, a test
  # loses nothing by it (scripts/wine-service.sh starts a new server for the next
  # service); running beside it, another test's service would die with the server.
  local status=0
  RELAY_SERVICE_COMMAND="$PWD/scripts/wine-service.sh $PWD/build-win/scrcpy-relay.exe" \
    ctest --test-dir build -L system --output-on-failure -j 1 || status=$?
  # What the Wine servers said, and any restart that failed.
  if [ -s "$WINEPREFIX.log" ]; then
    echo "== $WINEPREFIX.log"
    cat "$WINEPREFIX.log"
  fi
  return "$status"
}
sanitizer_tests() {
  # The tests of C++ code under the sanitizers; the Node, Python and shell tests
  # compile nothing of ours and ran above. The viewer's first suite drives the
  # sanitized service from a browser. Most of their time is spent waiting.
  ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$((2 * jobs))" \
      -E '^(web_unit|web_browser_.*|web_front.*|adbsim|deploy_.*)$'
}

# Names in $first whichever of the named steps ends first (bash keeps its
# status for the `finish` that follows).
first_to_end() {
  local -A names=()
  local name pid
  for name; do names[${running[$name]}]=$name; done
  wait -n -p pid "${!names[@]}" || true
  first="${names[$pid]}"
}
# A build's tests start as soon as it is done, beside the other build.
after_build() {
  case "$1" in
    windows-build) background windows-tests windows_tests ;;
    sanitizer-build)
      # Four at a time: they share what the tests leave idle, and end with them.
      background fuzzers env FUZZ_JOBS=4 nice -n 19 bash scripts/fuzz.sh 30
      background sanitizer-tests sanitizer_tests
      ;;
  esac
}
trap 'stop_wine; kill $(jobs -p) 2>/dev/null || true' EXIT

native_build
say "native build"
background windows-build windows_build
background sanitizer-build sanitizer_build
# Twice the cores: most of a browser test's time is spent waiting for pictures.
ctest --test-dir build --output-on-failure -j "$((2 * jobs))"
say "native tests"
first_to_end windows-build sanitizer-build
builds=(windows-build sanitizer-build)
[[ "$first" == windows-build ]] || builds=(sanitizer-build windows-build)
for build in "${builds[@]}"; do
  finish "$build"
  after_build "$build"
done
finish sanitizer-tests
finish windows-tests
finish fuzzers
