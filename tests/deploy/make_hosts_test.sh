#!/usr/bin/env bash
# deploy/nginx/make-hosts.sh refuses a hosts list it cannot turn into a safe
# nginx file (names are pasted into locations, paths and JSON as they are),
# names the line at fault, and leaves the files of the last good list as they
# were. (A good list is served by the front's tests in tests/web/browser.)
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
printf 'lab-a 127.0.0.1:8000\n' >"$work/hosts.txt"
bash deploy/nginx/make-hosts.sh "$work/hosts.txt" >/dev/null
cp "$work/locations.conf" "$work/good.conf"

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
  bash deploy/nginx/make-hosts.sh "$work/hosts.txt" >"$work/out" 2>&1 || status=$?
  if [[ "$status" == 0 ]] || ! grep -qF -- "$wanted" "$work/out" || ! cmp -s "$work/good.conf" "$work/locations.conf"; then
    echo "FAIL $name: status $status, $(cat "$work/out")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
# A bracketed IPv6 address and comments are taken.
printf '# the lab\nlab-a [::1]:8000   # first\nlab.b 127.0.0.1:8001\n' >"$work/hosts.txt"
if bash deploy/nginx/make-hosts.sh "$work/hosts.txt" >"$work/out" 2>&1 \
   && grep -qF 'proxy_pass http://[::1]:8000/;' "$work/locations.conf" \
   && [[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$work/hosts.json")" \
         == "[{'name': 'lab-a', 'url': 'h/lab-a/'}, {'name': 'lab.b', 'url': 'h/lab.b/'}]" ]]; then
  echo "ok   IPv6 and comments"
else
  echo "FAIL IPv6 and comments: $(cat "$work/out")"
  failures=$((failures + 1))
fi
exit $((failures > 0))
