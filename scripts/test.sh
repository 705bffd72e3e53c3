#!/usr/bin/env bash
# Sets up, builds and runs every test: the native build with all tests, then
# the Windows x86-64 cross build whose unit tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# ---- hardening: the whole suite under ASan and UBSan, then every fuzz target ----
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
# ---- end of hardening ----

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build build-win -j "$jobs" --target scrcpy-relay unit_tests
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" ctest --test-dir build-win --output-on-failure
