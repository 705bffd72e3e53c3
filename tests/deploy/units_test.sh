#!/usr/bin/env bash
# The units in deploy/systemd pass `systemd-analyze verify` (any message
# fails: unknown keys are only warned about), with the relay's ExecStart
# pointed at the built binary. (install_test.sh installs them.)
#   units_test.sh SCRCPY_RELAY_BINARY      (exit status 77: no systemd-analyze)
set -euo pipefail
cd "$(dirname "$0")/../.."
binary="$1"
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is missing"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cp deploy/systemd/scrcpy-adb.service deploy/systemd/scrcpy-relay.service "$work/"
sed -i "s|^ExecStart=/usr/local/bin/scrcpy-relay$|ExecStart=$binary|" "$work/scrcpy-relay.service"
grep -qxF "ExecStart=$binary" "$work/scrcpy-relay.service" || fail "scrcpy-relay.service has no ExecStart=/usr/local/bin/scrcpy-relay"
if ! messages="$(systemd-analyze verify "$work/scrcpy-adb.service" "$work/scrcpy-relay.service" 2>&1)" || [[ -n "$messages" ]]; then
  fail "systemd-analyze verify: $messages"
else
  echo "ok   systemd-analyze verify"
fi

exit $((failures > 0))
