#!/usr/bin/env bash
# Sets up, builds and runs the service. Settings come from the environment
# (SERVER_ADDRESS, ADB_HOST, ADB_PORT, SCRCPY_SERVER_SOURCE, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build build-run --target scrcpy-relay

adb_host="${ADB_HOST-127.0.0.1}"
adb_port="${ADB_PORT-5037}"
case "$adb_host" in
  ""|127.0.0.1|localhost|::1) local_adb=1 ;;
  *) local_adb=0 ;;
esac
connect_host="${adb_host:-127.0.0.1}"
if ((local_adb)) && command -v adb >/dev/null \
   && ! (exec 3<>"/dev/tcp/${connect_host}/${adb_port}") 2>/dev/null; then
  echo "no ADB server answers on ${connect_host}:${adb_port}; starting one"
  adb -P "$adb_port" start-server
fi

source_file="${SCRCPY_SERVER_SOURCE-resources/scrcpy-server}"
if [[ -n "$source_file" && ! -f "$source_file" ]]; then
  # Offline, the service runs all the same (the script says what to download);
  # a download that is not the release's file stops here.
  status=0
  bash scripts/fetch-server.sh "$source_file" || status=$?
  if ((status == 1)); then exit 1; fi
fi

exec ./build-run/scrcpy-relay
