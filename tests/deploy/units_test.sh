#!/usr/bin/env bash
# The units in deploy/systemd pass `systemd-analyze verify` (any message
# fails: unknown keys are only warned about), with the relay's ExecStart
# pointed at the built binary; and deploy/systemd/install.sh, into a DESTDIR,
# puts every file in place, writes the settings with the address given, and
# keeps settings edited since on a second run.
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

# A port where nothing listens, so the server file cannot be fetched: the
# install goes on without it.
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
install() {
  DESTDIR="$work/root" RELAY_BINARY="$binary" SCRCPY_SERVER_URL="http://127.0.0.1:$closed_port/scrcpy-server-v2.4" \
    bash deploy/systemd/install.sh "$@" >"$work/install.log" 2>&1 </dev/null
}
settings="$work/root/etc/scrcpy-relay/scrcpy-relay.env"
if ! install 10.0.0.11:8000; then
  fail "install.sh: $(cat "$work/install.log")"
else
  for file in usr/local/bin/scrcpy-relay etc/systemd/system/scrcpy-adb.service etc/systemd/system/scrcpy-relay.service; do
    [[ -f "$work/root/$file" ]] || fail "install.sh did not install /$file"
  done
  cmp -s "$binary" "$work/root/usr/local/bin/scrcpy-relay" || fail "the installed binary is not the build"
  [[ -x "$work/root/usr/local/bin/scrcpy-relay" ]] || fail "the installed binary is not executable"
  grep -qxF "SERVER_ADDRESS=10.0.0.11:8000" "$settings" || fail "settings: $(cat "$settings")"
  # The unit reads the server file where the settings say.
  grep -qxF "SCRCPY_SERVER_SOURCE=/usr/local/share/scrcpy-relay/scrcpy-server" "$settings" || fail "settings name another server file"
  grep -qF "could not download the scrcpy server" "$work/install.log" || fail "no word on the missing server file"
  sed -i 's/^ADB_PORT=.*/ADB_PORT=5038/' "$settings"
  if ! install 10.0.0.99:8000; then
    fail "install.sh again: $(cat "$work/install.log")"
  elif ! grep -qxF "ADB_PORT=5038" "$settings" || ! grep -qxF "SERVER_ADDRESS=10.0.0.11:8000" "$settings"; then
    fail "a second install replaced the edited settings: $(cat "$settings")"
  else
    echo "ok   install.sh into a DESTDIR, twice"
  fi
fi
exit $((failures > 0))
