#!/usr/bin/env bash
# A lab on this machine, without phones: two USB hosts, lab-a and lab-b, each
# with its own ADB server on a private port, two simulated phones
# (tools/adbsim) and its own scrcpy-relay, behind the lab's real front: nginx
# with deploy/nginx's configuration rendered by its own scripts, TLS with a
# test certificate (make-cert.sh) and a test user with a random password
# (add-user.sh). Everything listens on loopback only. nginx runs as an
# unprivileged master in a temporary folder, so no system configuration is
# read or changed. It prints the lab's address, the user and the password;
# Ctrl-C (or TERM) stops it all.
#
# Needs what `bash scripts/setup.sh test` installs (nginx, openssl, adb,
# python3, the build tools).
# Environment (all optional):
#   RELAY_BINARY        service binary (default build/scrcpy-relay, built if missing)
#   LAB_DEMO_NAME       the front's name (default lab.test)
#   LAB_DEMO_PORT       the front's port (default: a free one)
#   LAB_DEMO_KEEP_LOGS=1  keep the logs after exit
#   NGINX               nginx binary (default /usr/sbin/nginx)
# shellcheck disable=SC2317  # functions run through trap and wait_until
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "lab-demo: $*" >&2; exit 1; }
NGINX="${NGINX:-/usr/sbin/nginx}"
name="${LAB_DEMO_NAME:-lab.test}"
user=demo
hosts=(lab-a lab-b)
phones_per_host=2

for tool in "$NGINX" openssl adb python3; do
  command -v "$tool" >/dev/null || die "$tool not found: run bash scripts/setup.sh test (as root) first"
done
if [[ -z "${RELAY_BINARY:-}" ]]; then
  RELAY_BINARY=build/scrcpy-relay
  if [[ ! -x "$RELAY_BINARY" ]]; then
    echo "lab-demo: building $RELAY_BINARY"
    [[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=ON >/dev/null
    cmake --build build --target scrcpy-relay >/dev/null
  fi
fi
[[ -x "$RELAY_BINARY" ]] || die "$RELAY_BINARY not found (set RELAY_BINARY, or build it)"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_until() {  # wait_until SECONDS COMMAND...: a bound that names a hang, not a delay
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

work="$(mktemp -d /tmp/scrcpy-lab-demo.XXXXXX)"
# nginx's folder stands apart: under root, nginx runs as nobody, who may read
# it and nothing else of the demo's.
front="$(mktemp -d /tmp/scrcpy-lab-front.XXXXXX)"
pids=()
cleanup() {
  trap - EXIT INT TERM HUP
  local i
  # In the reverse order of their start: the front first, the ADB servers last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ "${LAB_DEMO_KEEP_LOGS:-0}" == 1 ]]; then
    echo "lab-demo: logs kept in $work and $front" >&2
  else
    rm -rf "$work" "$front"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A placeholder does for the simulated phones, which only check that it was pushed.
server_file="$PWD/resources/scrcpy-server"
if [[ ! -f "$server_file" ]]; then
  server_file="$work/scrcpy-server"
  echo "placeholder for the scrcpy server: the simulated phones do not run it" >"$server_file"
fi

declare -A service_address adb_port
for host in "${hosts[@]}"; do
  dir="$work/$host"
  mkdir -p "$dir/home"
  port="$(free_port)"
  # Never the port of the machine's own ADB server.
  while [[ "$port" == 5037 ]]; do port="$(free_port)"; done
  adb_port[$host]="$port"
  # Its own HOME keeps each ADB server's key out of the user's ~/.android.
  HOME="$dir/home" adb -P "$port" nodaemon server >"$dir/adb-server.log" 2>&1 &
  pids+=($!)
  wait_until 10 port_open "$port" || die "$host's ADB server did not start (see $dir/adb-server.log)"

  letter="${host#lab-}"
  for ((phone = 1; phone <= phones_per_host; phone++)); do
    model="SimPhone ${letter^^}$phone"
    python3 tools/adbsim/adbsim.py --no-stdin --loop --model "$model" --log "$dir/phone-$phone.jsonl" \
      >"$dir/phone-$phone.out" 2>"$dir/phone-$phone.err" &
    pids+=($!)
    wait_until 10 grep -q '"port"' "$dir/phone-$phone.out" || die "$host's phone $phone did not start (see $dir/phone-$phone.err)"
    serial="$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["serial"])' "$dir/phone-$phone.out")"
    HOME="$dir/home" adb -P "$port" connect "$serial" >/dev/null
    attached() { HOME="$dir/home" adb -P "$port" devices | grep -q "^$1	device$"; }
    wait_until 10 attached "$serial" || die "$host's phone $serial did not come up as a device"
  done

  address="127.0.0.1:$(free_port)"
  service_address[$host]="$address"
  # The front passes the name the browser used in Host: the service must know it.
  SERVER_ADDRESS="$address" ADB_PORT="$port" SCRCPY_SERVER_SOURCE="$server_file" ALLOWED_HOSTS="$name" \
    "$RELAY_BINARY" >"$dir/service.log" 2>&1 &
  pids+=($!)
  wait_until 10 port_open "${address#*:}" || die "$host's scrcpy-relay did not start (see $dir/service.log)"
done

# The front, as deploy/nginx's README sets it up, in a folder of its own
# rather than /etc/nginx.
front_port="${LAB_DEMO_PORT:-$(free_port)}"
lab="$front/scrcpy-lab"
mkdir -p "$lab" "$front/temp"
for host in "${hosts[@]}"; do echo "$host ${service_address[$host]}"; done >"$lab/hosts.txt"
bash deploy/nginx/make-hosts.sh --name "$name" --listen "127.0.0.1:$front_port" \
  --admin "whoever started this demo" "$lab/hosts.txt" >"$work/make-hosts.log"
bash deploy/nginx/make-cert.sh "$lab" "$name" 127.0.0.1 >"$work/make-cert.log"
password="$(bash deploy/nginx/add-user.sh --random "$lab/htpasswd" "$user" 2>>"$work/add-user.log")"
cp deploy/nginx/scrcpy-lab.conf "$front/scrcpy-lab.conf"
# What Debian's /etc/nginx/nginx.conf gives the site, inside the folder.
cat >"$front/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $front/nginx.pid;
error_log $front/error.log notice;
events { worker_connections 1024; }
http {
    access_log $front/access.log;
    client_body_temp_path $front/temp/body;
    proxy_temp_path $front/temp/proxy;
    fastcgi_temp_path $front/temp/fastcgi;
    uwsgi_temp_path $front/temp/uwsgi;
    scgi_temp_path $front/temp/scgi;
    include scrcpy-lab.conf;
}
CONF
run_as=()
if [[ "$(id -u)" == 0 ]]; then
  # No need for root: the port is not a privileged one.
  group="$(id -gn nobody)"
  chown -R "nobody:$group" "$front"
  run_as=(setpriv --reuid=nobody --regid="$group" --clear-groups --)
fi
"${run_as[@]}" "$NGINX" -p "$front/" -c nginx.conf -e "$front/error.log" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_up() {
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx stopped: $(cat "$work/nginx.out" "$front/error.log" 2>/dev/null)"
  port_open "$front_port"
}
wait_until 10 nginx_up || die "nginx did not start (see $front/error.log)"

url="https://$name:$front_port/"
cat <<INFO

  The lab: two hosts with two simulated phones each, behind nginx with TLS
  and a password, all on loopback.

  address:     $url
  user:        $user
  password:    $password
  certificate: $lab/lab.crt

  $name is this machine: add "127.0.0.1 $name" to /etc/hosts, or start
  chromium with --host-resolver-rules="MAP $name 127.0.0.1"; https://127.0.0.1:$front_port/
  works too. The certificate is self-signed: the browser warns until it is trusted.
  Sign out: ${url}logout

  Try:
    curl --cacert $lab/lab.crt --resolve $name:$front_port:127.0.0.1 -u $user:$password ${url}hosts.json
INFO
for host in "${hosts[@]}"; do
  cat <<INFO
    $host: ${url}h/$host/api/device/detail   (service ${service_address[$host]}, ADB server on port ${adb_port[$host]})
INFO
done
cat <<INFO

  Logs: $work, nginx's in $front.
  Ctrl-C stops everything.

INFO

# Runs until stopped, or until a part of it ends on its own.
status=0
wait -n "${pids[@]}" || status=$?
echo "lab-demo: a process of the lab ended (status $status); stopping the rest" >&2
exit 1
