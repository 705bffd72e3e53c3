#!/usr/bin/env bash
# deploy/systemd/install.sh into a DESTDIR, on a machine with systemd and on one
# without (a stand-in systemctl answers is-system-running as systemd does, and
# logs every call):
#   - an address or a name list it cannot write safely is refused before
#     anything is installed;
#   - every file lands in place, the settings hold the address and
#     ALLOWED_HOSTS, settings edited since are kept on a second run, and
#     systemd is left alone;
#   - without systemd, the commands it prints run the ADB server and the
#     service as they are; and the ADB server's unit takes its port from the
#     settings, as the service does.
#   install_test.sh SCRCPY_RELAY_BINARY
# shellcheck disable=SC2317  # cleanup runs through trap
set -euo pipefail
cd "$(dirname "$0")/../.."
binary="$1"

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for_port() {  # a bound on the wait only, to fail with a name
  local deadline=$((SECONDS + 20))
  until port_open "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
case "$1" in
  is-system-running) echo "$FAKE_SYSTEMD_STATE"; [ "$FAKE_SYSTEMD_STATE" = running ] ;;
esac
SH
chmod 755 "$work/bin/systemctl"

# A port where nothing listens, so the server file cannot be fetched: the
# install goes on without it.
closed_port="$(free_port)"
# run_install ROOT SYSTEMD_STATE ARGS...
run_install() {
  local root="$1" state="$2"
  shift 2
  : >"$work/systemctl.log"
  DESTDIR="$root" RELAY_BINARY="$binary" SCRCPY_SERVER_URL="http://127.0.0.1:$closed_port/scrcpy-server-v2.4" \
    PATH="$work/bin:$PATH" FAKE_SYSTEMD_STATE="$state" FAKE_SYSTEMCTL_LOG="$work/systemctl.log" \
    bash deploy/systemd/install.sh "$@" >"$work/install.log" 2>&1 </dev/null
}

# Refused, whatever systemd says, with nothing installed.
bad_addresses=('lab&x:8000' 'a|b:1' 'a\1:8000' 'host' 'host:' ':8000' 'a b:8000' 'host:70000' '::1:8000')
bad_names=('lab&x' 'lab.test,a|b' 'lab test' '' ',lab.test' 'lab.test,')
refusals=()
for address in "${bad_addresses[@]}"; do refusals+=("$address"); done
for names in "${bad_names[@]}"; do refusals+=("--allowed-hosts=$names"); done
before=$failures
for argument in "${refusals[@]}"; do
  root="$work/refused"
  args=("$argument")
  [[ "$argument" != --* ]] || args+=(127.0.0.1:8000)
  value="${argument#--allowed-hosts=}"
  if run_install "$root" running "${args[@]}"; then
    fail "install.sh $argument was taken"
  elif ! grep -qF -- "\"$value\"" "$work/install.log"; then
    fail "install.sh $argument: the message does not name it: $(cat "$work/install.log")"
  elif [[ -e "$root" ]]; then
    fail "install.sh $argument installed $(find "$root" -type f | tr '\n' ' ')"
  elif [[ -s "$work/systemctl.log" ]]; then
    fail "install.sh $argument called systemctl $(cat "$work/systemctl.log")"
  fi
  rm -rf "$root"
done
((failures > before)) || echo "ok   ${#refusals[@]} bad addresses and name lists refused before anything is installed"

settings_in() { echo "$1/etc/scrcpy-relay/scrcpy-relay.env"; }

# With systemd: in place, and systemd left alone (DESTDIR is another system).
root="$work/systemd"
settings="$(settings_in "$root")"
if ! run_install "$root" running --allowed-hosts lab.test,Lab.Example.org 10.0.0.11:8000; then
  fail "install.sh with systemd: $(cat "$work/install.log")"
else
  for file in usr/local/bin/scrcpy-relay etc/systemd/system/scrcpy-adb.service etc/systemd/system/scrcpy-relay.service; do
    [[ -f "$root/$file" ]] || fail "install.sh did not install /$file"
  done
  cmp -s "$binary" "$root/usr/local/bin/scrcpy-relay" || fail "the installed binary is not the build"
  [[ -x "$root/usr/local/bin/scrcpy-relay" ]] || fail "the installed binary is not executable"
  grep -qxF "SERVER_ADDRESS=10.0.0.11:8000" "$settings" || fail "settings: $(cat "$settings")"
  grep -qxF "ALLOWED_HOSTS=lab.test,Lab.Example.org" "$settings" || fail "settings lack ALLOWED_HOSTS: $(cat "$settings")"
  # The unit reads the server file where the settings say.
  grep -qxF "SCRCPY_SERVER_SOURCE=/usr/local/share/scrcpy-relay/scrcpy-server" "$settings" || fail "settings name another server file"
  grep -qF "could not download the scrcpy server" "$work/install.log" || fail "no word on the missing server file"
  grep -qvx 'is-system-running' "$work/systemctl.log" && fail "systemctl was asked to $(grep -vx is-system-running "$work/systemctl.log")"
  grep -qF "systemctl enable --now scrcpy-adb.service scrcpy-relay.service" "$work/install.log" \
    || fail "no word on how to start the units: $(cat "$work/install.log")"

  # A second run keeps edited settings, and adds ALLOWED_HOSTS to settings
  # that have none (written before it existed), and only then.
  sed -i -e 's/^ADB_PORT=.*/ADB_PORT=5038/' -e '/ALLOWED_HOSTS=/d' "$settings"
  if ! run_install "$root" running --allowed-hosts lab.test 10.0.0.99:8000; then
    fail "install.sh again: $(cat "$work/install.log")"
  elif ! grep -qxF "ADB_PORT=5038" "$settings" || ! grep -qxF "SERVER_ADDRESS=10.0.0.11:8000" "$settings" \
       || [[ "$(grep -c '^ALLOWED_HOSTS=' "$settings")" != 1 ]] || ! grep -qxF "ALLOWED_HOSTS=lab.test" "$settings"; then
    fail "a second install: $(cat "$settings")"
  elif ! run_install "$root" running --allowed-hosts other.test 10.0.0.99:8000 \
       || ! grep -qxF "ALLOWED_HOSTS=lab.test" "$settings" || ! grep -qF "kept ALLOWED_HOSTS=lab.test" "$work/install.log"; then
    fail "a third install with other names: $(cat "$settings") $(cat "$work/install.log")"
  else
    echo "ok   with systemd: in place, systemd left alone, edited settings kept"
  fi
fi

# Without systemd: the printed commands run the two as they are. Their paths
# name the target system; here they are under the DESTDIR.
root="$work/plain"
settings="$(settings_in "$root")"
adb_port="$(free_port)"
service_port="$(free_port)"
if ! run_install "$root" offline "127.0.0.1:$service_port"; then
  fail "install.sh without systemd: $(cat "$work/install.log")"
else
  [[ ! -s "$work/systemctl.log" || "$(sort -u "$work/systemctl.log")" == is-system-running ]] \
    || fail "systemctl was asked to $(cat "$work/systemctl.log")"
  grep -qF "no ALLOWED_HOSTS" "$work/install.log" || fail "no word on the missing ALLOWED_HOSTS"
  sed -i "s/^ADB_PORT=.*/ADB_PORT=$adb_port/" "$settings"
  mapfile -t commands < <(sed -n 's/^  \(sh -c .*\)$/\1/p' "$work/install.log")
  if ((${#commands[@]} != 2)); then
    fail "expected two commands to run by hand: $(cat "$work/install.log")"
  else
    mkdir -p "$work/home"
    for command in "${commands[@]}"; do
      command="${command//\/etc\/scrcpy-relay\//$root/etc/scrcpy-relay/}"
      command="${command//\/usr\/local\//$root/usr/local/}"
      HOME="$work/home" bash -c "exec $command" >>"$work/by-hand.log" 2>&1 &
      pids+=($!)
    done
    if ! wait_for_port "$adb_port" || ! wait_for_port "$service_port"; then
      fail "the printed commands: $(cat "$work/by-hand.log")"
    else
      # The service asks the ADB server on ADB_PORT: an empty list, not an error.
      answer="$(curl -s -w ' %{http_code}' "http://127.0.0.1:$service_port/api/device")"
      if [[ "$answer" != *" 200" ]]; then
        fail "the service started by hand answers $answer"
      else
        echo "ok   without systemd: the printed commands run the ADB server and the service"
      fi
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    pids=()
  fi

  # The ADB server's unit, with its settings expanded as systemd does, runs
  # on the settings' ADB_PORT.
  unit="$root/etc/systemd/system/scrcpy-adb.service"
  grep -qxF "EnvironmentFile=/etc/scrcpy-relay/scrcpy-relay.env" "$unit" || fail "scrcpy-adb.service does not read the settings"
  adb_port="$(free_port)"
  sed -i "s/^ADB_PORT=.*/ADB_PORT=$adb_port/" "$settings"
  exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
  # shellcheck disable=SC1090
  expanded="$(set -a && . "$settings" && python3 -c 'import os, re, sys; print(re.sub(r"\$\{(\w+)\}", lambda m: os.environ.get(m[1], ""), sys.argv[1]))' "$exec_start")"
  mkdir -p "$work/home"
  # Never started on another port than the private one.
  if [[ "$expanded" != *" -P $adb_port "* ]]; then
    fail "scrcpy-adb.service does not take ADB_PORT: $exec_start"
  elif ! { HOME="$work/home" bash -c "exec $expanded" >>"$work/unit.log" 2>&1 & pids+=($!); wait_for_port "$adb_port"; }; then
    fail "scrcpy-adb.service's command ($expanded): $(cat "$work/unit.log")"
  else
    echo "ok   scrcpy-adb.service listens on the settings' ADB_PORT"
  fi
fi
exit $((failures > 0))
