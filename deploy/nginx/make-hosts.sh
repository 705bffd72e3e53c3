#!/usr/bin/env bash
# Turns the lab's list of hosts, and where and by which names the front is
# reached, into what the front needs:
#   make-hosts.sh --name NAME... --listen ADDRESS... [--admin TEXT] HOSTS_FILE [OUTPUT_DIR]
# --name      a name the front is reached by (server_name); repeat for more
# --listen    where the front listens: PORT (every interface), HOST:PORT, or
#             [IPv6]:PORT; repeat for more (say 10.0.0.1:443 and [fd00::1]:443)
# --admin     who gives out accounts, on the page that asks for a password
#             (default: the lab's admin)
# HOSTS_FILE has one host a line, `NAME ADDRESS` (ADDRESS is host:port of that
# host's scrcpy-relay; # starts a comment). OUTPUT_DIR (default: the list's
# folder) gets
#   listen.conf     the server's listen and server_name lines
#   locations.conf  /h/NAME/ for each host, /hosts.json, / (the page) and the
#                   page for 401
#   upstream.conf   the instances that serve the page: the first host, the
#                   others as stand-ins
#   hosts.json      the lab page's manifest: [{"name": ..., "url": "h/NAME/"}]
#   401.html        the page for a missing or wrong password, and for /logout
# and prints the ALLOWED_HOSTS line every host's settings need. Run it again
# with the same options after editing the list, then `nginx -t && systemctl
# reload nginx`.
set -euo pipefail

die() { echo "make-hosts: $*" >&2; exit 1; }
usage="usage: make-hosts.sh --name NAME... --listen ADDRESS... [--admin TEXT] HOSTS_FILE [OUTPUT_DIR]"
template="$(dirname "${BASH_SOURCE[0]}")/401.html"
front_names=()
listens=()
admin="the lab's admin"
positional=()
while (($#)); do
  case "$1" in
    --name|--listen|--admin)
      (($# >= 2)) || die "$usage"
      case "$1" in
        --name) front_names+=("$2") ;;
        --listen) listens+=("$2") ;;
        --admin) admin="$2" ;;
      esac
      shift 2
      ;;
    -*) die "$usage" ;;
    *) positional+=("$1"); shift ;;
  esac
done
((${#positional[@]} >= 1 && ${#positional[@]} <= 2 && ${#front_names[@]} && ${#listens[@]})) || die "$usage"
list="${positional[0]}"
[[ -f "$list" ]] || die "$list: no such file"
[[ -f "$template" ]] || die "$template: no such file (run the script from its folder in the repository)"
label='[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?'
for name in "${front_names[@]}"; do
  # A word for server_name and for the instances' ALLOWED_HOSTS as it is.
  [[ "$name" =~ ^$label(\.$label)*$ ]] || die "--name \"$name\": a host name, such as lab.example.org"
done
for listen in "${listens[@]}"; do
  if ! [[ "$listen" =~ ^((\*|[A-Za-z0-9][A-Za-z0-9.-]*|\[[0-9A-Fa-f:.]+\]):)?([0-9]{1,5})$ ]] \
     || ((10#${BASH_REMATCH[3]} < 1 || 10#${BASH_REMATCH[3]} > 65535)); then
    die "--listen \"$listen\": expected PORT, HOST:PORT or [IPv6]:PORT"
  fi
done
[[ "$admin" != *$'\n'* ]] || die "--admin: one line, please"
out="${positional[1]:-$(dirname "$list")}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
[[ ! "$out/401.html" -ef "$template" ]] || die "$out: the template's own folder; write to another"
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

source_list="$(cd "$(dirname "$list")" && pwd)/$(basename "$list")"
header="# Written by deploy/nginx/make-hosts.sh from $source_list and its options;
# edit that list and run the script again rather than this file."

{
  echo "$header"
  echo "# Where the front listens (--listen), and the names it answers to (--name)."
  for listen in "${listens[@]}"; do
    echo "listen $listen ssl so_keepalive=30s:10s:3;"
  done
  echo "server_name ${front_names[*]};"
} >"$out/listen.conf.new"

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

# The page for 401 (error_page in the server block). The answer keeps its
# WWW-Authenticate header, so browsers still ask for the password. Reached only
# through error_page, so it needs no password itself.
location = /.scrcpy-lab/401.html {
    internal;
    auth_basic off;
    alias "$out/401.html";
    types { }
    default_type text/html;
    charset utf-8;
    add_header Cache-Control no-store always;
    add_header Content-Security-Policy "default-src 'none'; style-src 'unsafe-inline'" always;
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

# The replacements are quoted: bash 5.2 reads an unquoted & in one as the match.
html_escape() {
  local text="${1//&/"&amp;"}"
  text="${text//</"&lt;"}"
  text="${text//>/"&gt;"}"
  printf '%s' "${text//\"/"&quot;"}"
}
lab_html="$(html_escape "${front_names[0]}")"
admin_html="$(html_escape "$admin")"
page="$(<"$template")"
page="${page//@LAB@/"$lab_html"}"
printf '%s\n' "${page//@ADMIN@/"$admin_html"}" >"$out/401.html.new"

# Each file is replaced whole, so a reload never reads half of one.
for file in listen.conf upstream.conf locations.conf hosts.json 401.html; do
  chmod 644 "$out/$file.new"
  mv -f "$out/$file.new" "$out/$file"
done
echo "make-hosts: ${#names[@]} host(s) written to $out (listen.conf, locations.conf, upstream.conf, hosts.json, 401.html)"
allowed="$(IFS=,; echo "${front_names[*]}")"
echo "make-hosts: every host's /etc/scrcpy-relay/scrcpy-relay.env needs the front's names:"
echo "  ALLOWED_HOSTS=$allowed"
echo "  (deploy/systemd/install.sh --allowed-hosts $allowed writes it)"
