#!/usr/bin/env bash
# deploy/nginx/make-hosts.sh refuses a hosts list, or a front name or listen
# address, it cannot turn into a safe nginx file (they are pasted into
# locations, paths, JSON and the settings' ALLOWED_HOSTS as they are), names
# the line or option at fault, and leaves the files of the last good run as
# they were; it renders the listen addresses and names it is given. (A good
# list is served by the front's tests here and in tests/web/browser.)
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
options=(--name lab.test --listen 127.0.0.1:8443)
printf 'lab-a 127.0.0.1:8000\n' >"$work/hosts.txt"
bash deploy/nginx/make-hosts.sh "${options[@]}" "$work/hosts.txt" >/dev/null
cp "$work/hosts.txt" "$work/good.txt"
mkdir "$work/good"
cp "$work"/*.conf "$work/hosts.json" "$work/401.html" "$work/good/"
unchanged() {
  local file
  for file in "$work"/good/*; do cmp -s "$file" "$work/$(basename "$file")" || return 1; done
}

# name | list (\n between lines) | text the message must hold
cases=(
  "name with a brace|lab-a 127.0.0.1:8000\nlab}b 127.0.0.1:8001|hosts.txt:2: name \"lab}b\""
  "name with a slash|a/b 127.0.0.1:8000|hosts.txt:1: name"
  "name with a quote|a\"b 127.0.0.1:8000|hosts.txt:1: name"
  "address without port|lab-a 127.0.0.1|hosts.txt:1: address"
  "address with a path|lab-a 127.0.0.1:8000/x|hosts.txt:1: address"
  "IPv6 without brackets|lab-a ::1:8000|hosts.txt:1: address"
  "third word|lab-a 127.0.0.1:8000 extra|hosts.txt:1: expected NAME ADDRESS"
  "name alone|# a comment\nlab-a|hosts.txt:2: expected NAME ADDRESS"
  "name twice|lab-a 127.0.0.1:8000\nlab-a 127.0.0.1:8001|hosts.txt:2: \"lab-a\" is listed twice"
  "no host|# only a comment\n\n|lists no host"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name list wanted <<<"$entry"
  printf '%b\n' "$list" >"$work/hosts.txt"
  status=0
  bash deploy/nginx/make-hosts.sh "${options[@]}" "$work/hosts.txt" >"$work/out" 2>&1 || status=$?
  if [[ "$status" == 0 ]] || ! grep -qF -- "$wanted" "$work/out" || ! unchanged; then
    echo "FAIL $name: status $status, $(cat "$work/out")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done

# Options refused, with a good list: option | value | text the message must hold
option_cases=(
  "--name|lab.test;x|--name \"lab.test;x\""
  "--name|lab test|--name \"lab test\""
  "--name|-lab.test|--name \"-lab.test\""
  "--name|lab..test|--name \"lab..test\""
  "--listen|0.0.0.0:443;|--listen \"0.0.0.0:443;\""
  "--listen|443 default_server|--listen \"443 default_server\""
  "--listen|::1:443|--listen \"::1:443\""
  "--listen|127.0.0.1:0|--listen \"127.0.0.1:0\""
  "--listen|70000|--listen \"70000\""
)
cp "$work/good.txt" "$work/hosts.txt"
for entry in "${option_cases[@]}"; do
  IFS='|' read -r option value wanted <<<"$entry"
  args=(--name lab.test --listen 127.0.0.1:8443 "$option" "$value")
  status=0
  bash deploy/nginx/make-hosts.sh "${args[@]}" "$work/hosts.txt" >"$work/out" 2>&1 || status=$?
  if [[ "$status" == 0 ]] || ! grep -qF -- "$wanted" "$work/out" || ! unchanged; then
    echo "FAIL $option $value: status $status, $(cat "$work/out")"
    failures=$((failures + 1))
  else
    echo "ok   $option $value refused"
  fi
done
for missing in "--name lab.test" "--listen 443"; do
  # shellcheck disable=SC2086  # the words of the one option given
  if bash deploy/nginx/make-hosts.sh $missing "$work/hosts.txt" >"$work/out" 2>&1 || ! grep -qF "usage:" "$work/out"; then
    echo "FAIL with only $missing: $(cat "$work/out")"
    failures=$((failures + 1))
  fi
done

# A bracketed IPv6 address and comments are taken; every listen address and
# name is rendered, the names become the settings' ALLOWED_HOSTS, and the 401
# page names the lab and its admin, escaped.
printf '# the lab\nlab-a [::1]:8000   # first\nlab.b 127.0.0.1:8001\n' >"$work/hosts.txt"
expected_listen="listen 10.0.0.1:443 ssl so_keepalive=30s:10s:3;
listen [fd00::1]:443 ssl so_keepalive=30s:10s:3;
listen 8443 ssl so_keepalive=30s:10s:3;
server_name lab.example.org lab2.test;"
if bash deploy/nginx/make-hosts.sh --name lab.example.org --name lab2.test --listen 10.0.0.1:443 --listen '[fd00::1]:443' \
     --listen 8443 --admin 'Jo <jo@lab> & "co"' "$work/hosts.txt" >"$work/out" 2>&1 \
   && grep -qF 'proxy_pass http://[::1]:8000/;' "$work/locations.conf" \
   && [[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$work/hosts.json")" \
         == "[{'name': 'lab-a', 'url': 'h/lab-a/'}, {'name': 'lab.b', 'url': 'h/lab.b/'}]" ]] \
   && [[ "$(grep -v '^#' "$work/listen.conf")" == "$expected_listen" ]] \
   && grep -qxF '  ALLOWED_HOSTS=lab.example.org,lab2.test' "$work/out" \
   && grep -qF '<h1>lab.example.org: sign in</h1>' "$work/401.html" \
   && grep -qF 'Ask Jo &lt;jo@lab&gt; &amp; &quot;co&quot; for one' "$work/401.html" \
   && grep -qF "alias \"$work/401.html\";" "$work/locations.conf"; then
  echo "ok   IPv6, comments, listen addresses, names and the 401 page"
else
  echo "FAIL IPv6, comments, listen addresses, names and the 401 page: $(cat "$work/out")"
  cat "$work/listen.conf"
  failures=$((failures + 1))
fi
exit $((failures > 0))
