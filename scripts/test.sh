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

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build build-win -j "$jobs" --target scrcpy-relay unit_tests
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" ctest --test-dir build-win --output-on-failure
