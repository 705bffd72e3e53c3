#!/usr/bin/env bash
# Windows builds of the service under Wine, through bridge_bench:
#   bash bench/wine_bench.sh build-win/scrcpy-relay.exe [/tmp/win-before/build-win/scrcpy-relay.exe]
# measures the first build, and the second beside it as the build before.
# RELAY_BENCH_ONLY (default: slow,delay) and RELAY_BENCH_RUNS are passed on;
# BRIDGE_BENCH names the bench binary (default: build/bench/bridge_bench).
# Paths must hold no space: the bench splits a service's command at spaces.
#
# Wine gets a prefix of its own under /tmp and one Wine server, started and
# warmed before the bench as scripts/test.sh does, so that Wine's helper
# processes hold none of a service's pipes; each service runs through
# scripts/wine-service.sh, which starts a new server when Wine 8's has died.
# Everything of this prefix is stopped, by PID, on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 AFTER.exe [BEFORE.exe]" >&2
  exit 2
fi
after="$(realpath "$1")"
before=""
[ $# -eq 2 ] && before="$(realpath "$2")"
bench="${BRIDGE_BENCH:-build/bench/bridge_bench}"

WINEPREFIX="$(mktemp -d /tmp/wine-bench-XXXXXX)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  local proc
  for proc in /proc/[0-9]*; do
    case "$(readlink "$proc/exe" 2>/dev/null)" in */wine*) ;; *) continue ;; esac
    if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
}
trap stop_wine EXIT
wineserver -p >"$WINEPREFIX.log" 2>&1
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

wrapper="$PWD/scripts/wine-service.sh"
RELAY_BENCH_SERVICE="$wrapper $after" RELAY_BENCH_BEFORE="${before:+$wrapper $before}" \
  RELAY_BENCH_ONLY="${RELAY_BENCH_ONLY:-slow,delay}" "$bench"
