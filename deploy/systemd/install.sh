#!/usr/bin/env bash
# Sets this machine up as one of the lab's USB hosts, in one command (Debian 12,
# as root):
#   bash deploy/systemd/install.sh [--allowed-hosts NAMES] [SERVER_ADDRESS]
# installs what is missing, builds scrcpy-relay, installs it with the scrcpy
# server file, the settings (/etc/scrcpy-relay/scrcpy-relay.env, made once
# with SERVER_ADDRESS, default 127.0.0.1:8000, and kept after that) and the
# units for it and its ADB server. With systemd it starts both, and they start
# again at every boot; without it (no systemctl, or PID 1 is not systemd) it
# prints the two commands that run them. Run it again after an update: it
# installs the new build and restarts the service.
#
# --allowed-hosts NAMES   the lab front's names, comma-separated (make-hosts.sh
#                         prints them), written to the settings as ALLOWED_HOSTS
# DESTDIR=DIR             installs the files under DIR and starts nothing
# RELAY_BINARY=FILE       installs that build instead of building one
set -euo pipefail
cd "$(dirname "$0")/../.."

die() { echo "install: $*" >&2; exit 1; }
usage="usage: install.sh [--allowed-hosts NAMES] [SERVER_ADDRESS]"
address=
allowed_hosts=
allowed_given=0
while (($#)); do
  case "$1" in
    --allowed-hosts) (($# >= 2)) || die "$usage"; allowed_hosts="$2"; allowed_given=1; shift 2 ;;
    --allowed-hosts=*) allowed_hosts="${1#*=}"; allowed_given=1; shift ;;
    -*) die "$usage" ;;
    *) [[ -z "$address" ]] || die "$usage"; address="$1"; shift ;;
  esac
done
address_given=0
[[ -z "$address" ]] || address_given=1
address="${address:-127.0.0.1:8000}"

# Everything is checked before anything is built or installed. The address is
# checked as make-hosts.sh checks the hosts list's, and the settings file takes
# both values as they are.
if ! [[ "$address" =~ ^([A-Za-z0-9][A-Za-z0-9.-]*|\[[0-9A-Fa-f:.]+\]):([0-9]{1,5})$ ]] \
   || ((10#${BASH_REMATCH[2]} < 1 || 10#${BASH_REMATCH[2]} > 65535)); then
  die "address \"$address\": expected host:port (IPv6 in brackets)"
fi
name='[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?'
if ((allowed_given)); then
  [[ "$allowed_hosts" == '*' || "$allowed_hosts" =~ ^$name(,$name)*$ ]] \
    || die "--allowed-hosts \"$allowed_hosts\": host names separated by commas, or *"
fi
root="${DESTDIR:-}"
settings="$root/etc/scrcpy-relay/scrcpy-relay.env"
adb_port=5037
if [[ -f "$settings" ]]; then
  adb_port="$(sed -n 's/^ADB_PORT=//p' "$settings" | tail -n 1)"
  [[ "$adb_port" =~ ^[0-9]+$ ]] || die "$settings: ADB_PORT is \"$adb_port\", not a port"
fi

# Whether systemd runs this machine, as systemd itself says (offline: PID 1 is
# another init, or none, as in most containers).
uses_systemd() {
  command -v systemctl >/dev/null || return 1
  local state
  state="$(systemctl is-system-running 2>/dev/null)" || true
  [[ -n "$state" && "$state" != offline ]]
}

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

# Each file takes the old one's place whole.
replace_settings() {
  chmod 644 "$settings.new"
  mv -f "$settings.new" "$settings"
}
if [[ ! -f "$settings" ]]; then
  mkdir -p "$(dirname "$settings")"
  while IFS= read -r line || [[ -n "$line" ]]; do
    case "$line" in
      SERVER_ADDRESS=*) printf 'SERVER_ADDRESS=%s\n' "$address" ;;
      '#ALLOWED_HOSTS='*) if ((allowed_given)); then printf 'ALLOWED_HOSTS=%s\n' "$allowed_hosts"; else printf '%s\n' "$line"; fi ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <deploy/systemd/scrcpy-relay.env >"$settings.new"
  replace_settings
  echo "install: wrote $settings (SERVER_ADDRESS=$address)"
else
  echo "install: kept $settings"
  kept_address="$(sed -n 's/^SERVER_ADDRESS=//p' "$settings" | tail -n 1)"
  if ((address_given)) && [[ "$kept_address" != "$address" ]]; then
    echo "install: kept SERVER_ADDRESS=$kept_address; edit $settings to change it"
  fi
  kept_hosts="$(sed -n 's/^ALLOWED_HOSTS=//p' "$settings" | tail -n 1)"
  if ((allowed_given)) && ! grep -q '^ALLOWED_HOSTS=' "$settings"; then
    # In place of the template's example, or at the end of settings written
    # before the service had ALLOWED_HOSTS.
    written=0
    while IFS= read -r line || [[ -n "$line" ]]; do
      if ((!written)) && [[ "$line" == '#ALLOWED_HOSTS='* ]]; then
        printf 'ALLOWED_HOSTS=%s\n' "$allowed_hosts"
        written=1
      else
        printf '%s\n' "$line"
      fi
    done <"$settings" >"$settings.new"
    ((written)) || printf 'ALLOWED_HOSTS=%s\n' "$allowed_hosts" >>"$settings.new"
    replace_settings
    echo "install: added ALLOWED_HOSTS=$allowed_hosts to $settings"
  elif ((allowed_given)) && [[ "$kept_hosts" != "$allowed_hosts" ]]; then
    echo "install: kept ALLOWED_HOSTS=$kept_hosts; edit $settings to change it"
  fi
fi
if ! grep -q '^ALLOWED_HOSTS=' "$settings"; then
  echo "install: no ALLOWED_HOSTS in $settings: behind the lab's front, the service refuses (421)"
  echo "  the front's name until it is there; run again with --allowed-hosts NAME (make-hosts.sh prints it)"
fi

systemd=0
if uses_systemd; then systemd=1; fi
if [[ -n "$root" ]]; then
  echo "install: installed under $root; nothing was started."
elif ((!systemd)); then
  echo "install: no systemd here, so nothing was started."
fi
if ((systemd)) && [[ -n "$root" ]]; then
  echo "  On the system these files are for: systemctl daemon-reload && systemctl enable --now scrcpy-adb.service scrcpy-relay.service"
elif ((!systemd)); then
  # The settings are read by sh here and by systemd in the units: plain
  # NAME=value lines suit both.
  cat <<TEXT
  Run these two from your supervisor, or by hand, each in the foreground, the
  ADB server first, as a user in the group plugdev (the phones' USB devices),
  never as root:
  sh -c 'set -a && . /etc/scrcpy-relay/scrcpy-relay.env && exec /usr/bin/adb -P "\$ADB_PORT" nodaemon server'
  sh -c 'set -a && . /etc/scrcpy-relay/scrcpy-relay.env && exec /usr/local/bin/scrcpy-relay'
  After an update, restart the second.
TEXT
fi
if [[ -n "$root" ]] || ((!systemd)); then exit 0; fi

systemctl daemon-reload
# An ADB server started by hand (adb devices, scripts/run.sh) holds the port
# and would keep the unit's from starting.
if ! systemctl is-active --quiet scrcpy-adb.service; then
  adb -P "$adb_port" kill-server 2>/dev/null || true
fi
systemctl enable --now scrcpy-adb.service scrcpy-relay.service
systemctl restart scrcpy-relay.service
listen="$(sed -n 's/^SERVER_ADDRESS=//p' "$settings" | tail -n 1)"
echo "install: scrcpy-relay runs on $listen; add this host to the front's hosts list"
