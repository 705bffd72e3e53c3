#!/usr/bin/env bash
# Sets this machine up as one of the lab's USB hosts, in one command (Debian 12,
# as root):
#   bash deploy/systemd/install.sh [SERVER_ADDRESS]
# installs what is missing, builds scrcpy-relay, installs it with the scrcpy
# server file, the settings (/etc/scrcpy-relay/scrcpy-relay.env, made once
# with SERVER_ADDRESS, default 127.0.0.1:8000, and kept after that) and the
# units for it and its ADB server, and starts both; they start again at every
# boot. Run it again after an update: it installs the new build and restarts.
#
# DESTDIR=DIR installs the files under DIR and leaves systemd alone;
# RELAY_BINARY=FILE installs that build instead of building one.
set -euo pipefail
cd "$(dirname "$0")/../.."

die() { echo "install: $*" >&2; exit 1; }
(($# <= 1)) || die "usage: install.sh [SERVER_ADDRESS]"
address="${1:-127.0.0.1:8000}"
[[ "$address" =~ ^[^[:space:]]+:[0-9]+$ ]] || die "\"$address\" is not HOST:PORT"
root="${DESTDIR:-}"

if [[ -z "${RELAY_BINARY:-}" ]]; then
  bash scripts/setup.sh host
  cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
  cmake --build build-run --target scrcpy-relay
  RELAY_BINARY=build-run/scrcpy-relay
fi

install -D -m 755 "$RELAY_BINARY" "$root/usr/local/bin/scrcpy-relay"
server_file="$root/usr/local/share/scrcpy-relay/scrcpy-server"
if [[ ! -f "$server_file" ]]; then
  # Offline the host is set up all the same (the message says what to fetch);
  # a download that is not the release's file stops here.
  status=0
  bash scripts/fetch-server.sh "$server_file" || status=$?
  ((status != 1)) || exit 1
fi
install -D -m 644 -t "$root/etc/systemd/system" deploy/systemd/scrcpy-adb.service deploy/systemd/scrcpy-relay.service
settings="$root/etc/scrcpy-relay/scrcpy-relay.env"
if [[ -f "$settings" ]]; then
  echo "install: kept $settings"
else
  mkdir -p "$(dirname "$settings")"
  sed "s|^SERVER_ADDRESS=.*|SERVER_ADDRESS=$address|" deploy/systemd/scrcpy-relay.env >"$settings"
  echo "install: wrote $settings (SERVER_ADDRESS=$address)"
fi
[[ -z "$root" ]] || exit 0

systemctl daemon-reload
# An ADB server started by hand (adb devices, scripts/run.sh) holds port 5037
# and would keep the unit's from starting.
if ! systemctl is-active --quiet scrcpy-adb.service; then
  adb -P 5037 kill-server 2>/dev/null || true
fi
systemctl enable --now scrcpy-adb.service scrcpy-relay.service
systemctl restart scrcpy-relay.service
listen="$(sed -n 's/^SERVER_ADDRESS=//p' "$settings")"
echo "install: scrcpy-relay runs on $listen; add this host to the front's hosts list"
