#!/usr/bin/env bash
# scripts/fetch-server.sh against a file server on loopback: a download that is
# not the release's file is deleted and stops the run (status 1); no download
# at all (nothing listening, or an HTTP error) says what to fetch by hand and
# where to put it (status 2). Either way nothing is left at the destination or
# beside it. The checksum cannot be replaced, so the good path needs the real
# release file and is not run here.
# shellcheck disable=SC2317  # cleanup runs through trap
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
printf 'not the scrcpy server\n' >"$work/www/scrcpy-server-v2.4"
# There before the server's shell opens it, so the first look finds it.
: >"$work/server.log"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >>"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  port="$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/server.log")"
  [[ -n "$port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the file server did not start"; exit 1; }
# A port where nothing listens: bound, then closed.
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

failures=0
# name | URL | expected status | text the message must hold ({url} and {dest} filled in)
cases=(
  "wrong file|http://127.0.0.1:$port/scrcpy-server-v2.4|1|is not scrcpy-server-v2.4;SHA-256 is $(sha256sum "$work/www/scrcpy-server-v2.4" | cut -d' ' -f1);It was deleted;https://github.com/Genymobile/scrcpy/releases/download/v2.4/scrcpy-server-v2.4;{dest}"
  "nothing listening|http://127.0.0.1:$closed_port/scrcpy-server-v2.4|2|could not download;Download {url};93c272b7438605c055e127f7444064ed78fa9ca49f81156777fd201e79ce7ba3;save it as {dest}"
  "not found|http://127.0.0.1:$port/missing/scrcpy-server-v2.4|2|could not download;404;Download {url};save it as {dest}"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name url expected texts <<<"$entry"
  dir="$work/case-${name// /-}/resources"
  dest="$dir/scrcpy-server"
  status=0
  SCRCPY_SERVER_URL="$url" bash scripts/fetch-server.sh "$dest" >"$work/out" 2>"$work/err" </dev/null || status=$?
  problems=()
  [[ "$status" == "$expected" ]] || problems+=("exit status $status, expected $expected")
  [[ ! -e "$dest" ]] || problems+=("$dest exists")
  leftovers="$(find "$dir" -mindepth 1 2>/dev/null | tr '\n' ' ')"
  [[ -z "$leftovers" ]] || problems+=("left behind: $leftovers")
  IFS=';' read -r -a wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    text="${text//\{url\}/$url}"
    text="${text//\{dest\}/$dest}"
    grep -qF -- "$text" "$work/err" || problems+=("the message lacks \"$text\"")
  done
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAIL $name:"
    printf '  %s\n' "${problems[@]}"
    echo "  stdout: $(cat "$work/out")"
    echo "  stderr: $(cat "$work/err")"
  else
    echo "ok   $name"
  fi
done

# The file server was asked for the release file and the missing one, so the
# downloads really went there.
grep -q '"GET /scrcpy-server-v2.4 HTTP' "$work/server.log" || { echo "FAIL: the file server saw no download"; failures=$((failures + 1)); }
exit $((failures > 0))
