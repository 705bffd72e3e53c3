#!/usr/bin/env bash
# Turns the lab's list of hosts into what the front needs:
#   make-hosts.sh HOSTS_FILE [OUTPUT_DIR]
# HOSTS_FILE has one host a line, `NAME ADDRESS` (ADDRESS is host:port of that
# host's scrcpy-relay; # starts a comment). OUTPUT_DIR (default: the list's
# folder) gets
#   locations.conf  /h/NAME/ for each host, /hosts.json, and / (the page)
#   upstream.conf   the instances that serve the page: the first host, the
#                   others as stand-ins
#   hosts.json      the lab page's manifest: [{"name": ..., "url": "h/NAME/"}]
# Then `nginx -t && systemctl reload nginx`.
set -euo pipefail

die() { echo "make-hosts: $*" >&2; exit 1; }
(($# >= 1 && $# <= 2)) || die "usage: make-hosts.sh HOSTS_FILE [OUTPUT_DIR]"
list="$1"
[[ -f "$list" ]] || die "$list: no such file"
out="${2:-$(dirname "$list")}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# nginx reads the manifest's path in quotes, with variables expanded.
case "$out" in *[\"\\\$]*) die "$out: a folder whose path holds no \", \\ or \$, please" ;; esac

names=()
addresses=()
line_number=0
while IFS= read -r line || [[ -n "$line" ]]; do
  line_number=$((line_number + 1))
  line="${line%%#*}"
  read -r name address extra <<<"$line" || true
  [[ -n "${name:-}" ]] || continue
  where="$list:$line_number"
  [[ -n "${address:-}" && -z "${extra:-}" ]] || die "$where: expected NAME ADDRESS"
  # The name is a path segment, a JSON string and an nginx word as it is.
  [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]*$ ]] \
    || die "$where: name \"$name\": letters, digits, '.', '_' and '-' only"
  [[ "$address" =~ ^([A-Za-z0-9][A-Za-z0-9.-]*|\[[0-9A-Fa-f:.]+\]):[0-9]+$ ]] \
    || die "$where: address \"$address\": expected host:port (IPv6 in brackets)"
  for known in "${names[@]}"; do
    [[ "$known" != "$name" ]] || die "$where: \"$name\" is listed twice"
  done
  names+=("$name")
  addresses+=("$address")
done <"$list"
((${#names[@]})) || die "$list lists no host"

header="# Written by deploy/nginx/make-hosts.sh from $(cd "$(dirname "$list")" && pwd)/$(basename "$list");
# edit that list and run the script again rather than this file."

{
  echo "$header"
  echo "# The page and its files come from the first host; the others stand in while it is down."
  echo "upstream scrcpy_lab_page {"
  for i in "${!names[@]}"; do
    if ((i == 0)); then echo "    server ${addresses[i]};"; else echo "    server ${addresses[i]} backup;"; fi
  done
  echo "}"
} >"$out/upstream.conf.new"

{
  echo "$header"
  cat <<CONF
# The proxy settings come from the server block around these locations; a
# proxy_set_header in one of them would drop all of those for it.

# The lab page's list of hosts, asked for again on every load of the page, so
# that a host added here shows up on its next load.
location = /hosts.json {
    alias "$out/hosts.json";
    types { }
    default_type application/json;
    add_header Cache-Control no-cache;
}

# The viewer's page and its files, from any one instance.
location / {
    proxy_pass http://scrcpy_lab_page;
}
CONF
  for i in "${!names[@]}"; do
    cat <<CONF

# ${names[i]}: its page, device list and streams, under /h/${names[i]}/ with the prefix taken off.
location /h/${names[i]}/ {
    proxy_pass http://${addresses[i]}/;
    proxy_redirect / /h/${names[i]}/;
}
CONF
  done
} >"$out/locations.conf.new"

{
  echo "["
  for i in "${!names[@]}"; do
    separator=","
    ((i + 1 < ${#names[@]})) || separator=""
    echo "  {\"name\": \"${names[i]}\", \"url\": \"h/${names[i]}/\"}$separator"
  done
  echo "]"
} >"$out/hosts.json.new"

# Each file is replaced whole, so a reload never reads half of one.
for file in upstream.conf locations.conf hosts.json; do
  chmod 644 "$out/$file.new"
  mv -f "$out/$file.new" "$out/$file"
done
echo "make-hosts: ${#names[@]} host(s) written to $out (locations.conf, upstream.conf, hosts.json)"
