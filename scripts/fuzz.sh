#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, Debug with assertions on, ASan and UBSan)
# in build-asan, the tree whose tests scripts/test.sh runs under the same
# sanitizers, and runs each for SECONDS (default 30), as many at a time as
# there are cores (or FUZZ_JOBS), starting from the seed corpora in fuzz/corpus. Inputs that
# find new paths are kept in build-asan/fuzz-corpus/TARGET; a finding stops the
# run with its input in build-asan/findings.
#
#   bash scripts/fuzz.sh                 every target for 30 s, as CI runs them
#   bash scripts/fuzz.sh 3600            every target for an hour
#   bash scripts/fuzz.sh 600 nalu route  some targets for ten minutes
#
# To replay a finding: build-asan/fuzz/TARGET_fuzz build-asan/findings/FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(request_reader route frame nalu packet utf8_envelope adb)
fi
jobs="${FUZZ_JOBS:-$(nproc)}"

# Configured once; scripts/test.sh may be running the tree's tests meanwhile.
if [[ ! -f build-asan/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAY_BUILD_FUZZ=ON \
    -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-asan -j "$jobs" --target "${targets[@]/%/_fuzz}"

mkdir -p build-asan/findings
run() {
  local name="$1"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
                 -artifact_prefix="build-asan/findings/$name-")
  if [[ -f "fuzz/$name.dict" ]]; then options+=(-dict="fuzz/$name.dict"); fi
  mkdir -p "build-asan/fuzz-corpus/$name"
  if "build-asan/fuzz/${name}_fuzz" "${options[@]}" "build-asan/fuzz-corpus/$name" "fuzz/corpus/$name" \
      >"build-asan/fuzz-$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "build-asan/fuzz-$name.log"), no finding"
  else
    echo "fuzz $name: FINDING (build-asan/fuzz-$name.log)"
    tail -n 60 "build-asan/fuzz-$name.log"
    return 1
  fi
}

failed=0
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
