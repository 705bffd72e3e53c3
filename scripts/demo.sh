#!/usr/bin/env bash
# Demo without a phone: a private ADB server, one simulated device attached to
# it with `adb connect`, and the relay service talking to that ADB server.
# Sets up and builds what is missing first. Ctrl-C stops it all.
#
# Environment (all optional):
#   RELAY_BINARY      service binary (default: build-run/scrcpy-relay, built here)
#   SERVER_ADDRESS    where the service listens (default 127.0.0.1:8000)
#   DEMO_ADB_PORT     port of the private ADB server (default: a free one)
#   DEMO_DEVICE_FLAGS extra adbsim.py flags (default --loop), e.g. "--fast --loop"
#   DEMO_KEEP_LOGS=1  keep the logs directory after exit
# shellcheck disable=SC2317  # functions run through trap and wait_until
set -euo pipefail
cd "$(dirname "$0")/.."

ADB="${ADB:-adb}"
if [ -z "${RELAY_BINARY:-}" ]; then
  bash scripts/setup.sh demo
  cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
  cmake --build build-run --target scrcpy-relay >/dev/null
  RELAY_BINARY=build-run/scrcpy-relay
fi
SERVER_ADDRESS="${SERVER_ADDRESS:-127.0.0.1:8000}"
DEMO_DEVICE_FLAGS="${DEMO_DEVICE_FLAGS:---loop}"

die() { echo "demo: $*" >&2; exit 1; }
command -v "$ADB" >/dev/null || die "adb not found: run the setup first"
command -v python3 >/dev/null || die "python3 not found: run the setup first"
[ -x "$RELAY_BINARY" ] || die "$RELAY_BINARY not found: build it first (or set RELAY_BINARY)"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_until() {  # wait_until SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

work="$(mktemp -d /tmp/scrcpy-relay-demo.XXXXXX)"
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "${DEMO_KEEP_LOGS:-0}" = 1 ]; then
    echo "demo: logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

adb_port="${DEMO_ADB_PORT:-$(free_port)}"
# Its own HOME keeps the ADB server's key files out of the user's ~/.android.
mkdir -p "$work/home"
HOME="$work/home" "$ADB" -P "$adb_port" nodaemon server >"$work/adb-server.log" 2>&1 &
pids+=($!)
wait_until 10 port_open "$adb_port" || die "ADB server did not start (see $work/adb-server.log)"

# Commands for the device (faults) go through this FIFO; <> keeps it open.
mkfifo "$work/device.commands"
# shellcheck disable=SC2086
python3 tools/adbsim/adbsim.py --log "$work/device.jsonl" $DEMO_DEVICE_FLAGS \
  <>"$work/device.commands" >"$work/device.out" 2>"$work/device.err" &
pids+=($!)
wait_until 10 test -s "$work/device.out" || die "simulated device did not start (see $work/device.err)"
device_port="$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/device.out")"
serial="127.0.0.1:$device_port"

"$ADB" -P "$adb_port" connect "$serial" >/dev/null
device_listed() { "$ADB" -P "$adb_port" devices | grep -q "^$serial	device$"; }
wait_until 10 device_listed || die "$serial did not come up as a device"

if [ -z "${SCRCPY_SERVER_SOURCE:-}" ] && [ ! -f resources/scrcpy-server ]; then
  # The simulated device only checks that the file was pushed, not its content.
  echo "placeholder for the scrcpy server: the simulated device does not run it" \
    >"$work/scrcpy-server"
  export SCRCPY_SERVER_SOURCE="$work/scrcpy-server"
fi
export ADB_PORT="$adb_port" SERVER_ADDRESS

"$RELAY_BINARY" &
relay_pid=$!
pids+=("$relay_pid")

http_host="${SERVER_ADDRESS/#0.0.0.0:/127.0.0.1:}"
cat <<INFO

  Simulated device $serial is attached to the ADB server on port $adb_port.
  scrcpy-relay (pid $relay_pid) listens on $SERVER_ADDRESS.

  Viewer: open http://$http_host/
  (this device straight away: http://$http_host/#device=$serial)

  Try:
    curl http://$http_host/api/device
    WebSocket: ws://$http_host/websocket/$serial
    $ADB -P $adb_port devices -l

  Device faults (see tools/adbsim/README.md), e.g.:
    echo vanish > $work/device.commands
    echo rotate > $work/device.commands
  Device events: tail -f $work/device.jsonl

  Ctrl-C stops everything.

INFO

status=0
wait "$relay_pid" || status=$?
echo "demo: scrcpy-relay exited with status $status"
exit "$status"
