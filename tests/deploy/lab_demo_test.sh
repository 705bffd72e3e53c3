#!/usr/bin/env bash
# scripts/lab-demo.sh as a user runs it: once it prints the lab's address and
# password, the front answers with curl over TLS (the printed certificate, the
# printed name) and the password: the manifest, both hosts' device lists with
# their two phones each, and the page; without the password, 401. Every
# process of the lab listens on loopback only. TERM to the script leaves no
# process, no listening port and no folder behind.
#   lab_demo_test.sh SCRCPY_RELAY_BINARY     (exit status 77: nginx is missing)
# shellcheck disable=SC2317  # cleanup runs through trap
set -euo pipefail
cd "$(dirname "$0")/../.."
binary="$1"
NGINX="${NGINX:-/usr/sbin/nginx}"
[[ -x "$NGINX" ]] || { echo "skipped: $NGINX is missing"; exit 77; }

work="$(mktemp -d)"
demo=
lab_pids=()
# The lab's processes still running (a zombie has ended).
alive() {
  local pid state
  for pid in "${lab_pids[@]}"; do
    state="$(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)" || true
    [[ -z "$state" || "$state" == Z ]] || echo "$pid"
  done
}
cleanup() {
  if [[ -n "$demo" ]]; then kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; fi
  # What a failing demo left behind (its processes, by their PIDs) goes too.
  local pid
  for pid in $(alive); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
give_up() { echo "FAIL $*"; echo "--- the demo's output:"; cat "$work/out" "$work/err"; exit 1; }

RELAY_BINARY="$binary" NGINX="$NGINX" bash scripts/lab-demo.sh >"$work/out" 2>"$work/err" </dev/null &
demo=$!
# A bound on the wait only, to fail with a name; the demo says when it is ready.
deadline=$((SECONDS + 90))
until grep -q '^  password: ' "$work/out"; do
  kill -0 "$demo" 2>/dev/null || give_up "the demo ended before it was ready"
  ((SECONDS < deadline)) || give_up "the demo printed no password"
  sleep 0.1
done
field() { sed -n "s/^  $1: *//p" "$work/out"; }
url="$(field address)"
password="$(field password)"
user="$(field user)"
certificate="$(field certificate)"
logs="$(sed -n 's/^  Logs: \(.*\), nginx.s in .*/\1/p' "$work/out")"
[[ -d "$logs" ]] || give_up "no logs folder named"
[[ "$url" =~ ^https://([a-z0-9.-]+):([0-9]+)/$ ]] || give_up "the address is \"$url\""
name="${BASH_REMATCH[1]}"
port="${BASH_REMATCH[2]}"
ask() {  # ask PATH [curl options...]: the body, then the status on a line of its own
  local path="$1"
  shift
  curl -sS --cacert "$certificate" --resolve "$name:$port:127.0.0.1" -w '\n%{http_code} %{content_type}' "$@" "$url$path"
}

answer="$(ask hosts.json -u "$user:$password")"
hosts="$(python3 -c 'import json, sys; print(" ".join(h["name"] for h in json.loads(sys.argv[1].rsplit("\n", 1)[0])))' "$answer" 2>/dev/null)" || true
if [[ "$hosts" == "lab-a lab-b" ]]; then echo "ok   the manifest lists lab-a and lab-b"; else fail "hosts.json: $answer"; fi
for host in lab-a lab-b; do
  answer="$(ask "h/$host/api/device/detail" -u "$user:$password")"
  # Two phones attached as devices, told apart by the model the demo gave them.
  models="$(python3 -c '
import json, sys
data = json.loads(sys.argv[1].rsplit("\n", 1)[0])["Data"]
print(" ".join(sorted(d["Model"] for d in data if d["Type"] == "device")))' "$answer" 2>/dev/null)" || true
  letter="${host#lab-}"
  expected="SimPhone_${letter^^}1 SimPhone_${letter^^}2"
  if [[ "$models" == "$expected" ]]; then echo "ok   $host lists its two phones"; else fail "$host's device list: $answer"; fi
done
answer="$(ask '' -u "$user:$password")"
if [[ "${answer##*$'\n'}" == "200 text/html"* ]]; then echo "ok   the page"; else fail "the page: ${answer##*$'\n'}"; fi
answer="$(ask hosts.json)"
if [[ "${answer##*$'\n'}" == "401 "* ]]; then echo "ok   no password, 401"; else fail "without the password: ${answer##*$'\n'}"; fi

# The lab's processes: the script's descendants, and what they listen on.
descendants() {
  local pid child
  for pid in "$@"; do
    # shellcheck disable=SC2013  # the file is a list of PIDs separated by spaces
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      echo "$child"
      descendants "$child"
    done
  done
}
mapfile -t lab_pids < <(descendants "$demo")
pid_pattern="$(IFS='|'; echo "${lab_pids[*]}")"
mapfile -t listening < <(ss -Hltnp | grep -E "pid=($pid_pattern)," | awk '{print $4}')
# Two ADB servers, four phones, two services, nginx (its master and worker share one socket).
if ((${#listening[@]} < 9)); then
  fail "the lab listens on ${#listening[@]} sockets: ${listening[*]}"
elif printf '%s\n' "${listening[@]}" | grep -qv '^127\.0\.0\.1:'; then
  fail "the lab listens beyond loopback: ${listening[*]}"
elif printf '%s\n' "${listening[@]}" | grep -q ':5037$'; then
  fail "the lab took port 5037"
else
  echo "ok   ${#listening[@]} sockets, all on 127.0.0.1"
fi

kill -TERM "$demo"
wait "$demo" || true
demo=
# Ended by the script before it exits; what it left would stay, not finish later.
left="$(alive)"
[[ -z "$left" ]] || fail "processes left after TERM: $(for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
# By the whole address: another process may listen on the same port number elsewhere.
still="$(for address in "${listening[@]}"; do ss -Hltn "sport = :${address##*:}" | awk -v address="$address" '$4 == address {print $4}'; done)"
[[ -z "$still" ]] || fail "ports left listening after TERM: $still"
[[ ! -e "$certificate" ]] || fail "the front's folder is left after TERM: $(dirname "$(dirname "$certificate")")"
[[ ! -e "$logs" ]] || fail "the logs folder is left after TERM: $logs"
[[ -n "$left$still" || -e "$certificate" || -e "$logs" ]] || echo "ok   TERM leaves no process, port or folder behind"
exit $((failures > 0))
