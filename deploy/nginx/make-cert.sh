#!/usr/bin/env bash
# A self-signed certificate for trying the front; use a real one (your CA's,
# or Let's Encrypt's) for a lab people use:
#   make-cert.sh DIR NAME...      e.g. make-cert.sh /etc/nginx/scrcpy-lab lab.test
# writes DIR/lab.crt and DIR/lab.key (EC P-256, 825 days), valid for every NAME
# given (a host name, or an IP address). Browsers check the name against these
# alternative names only, never against the common name.
set -euo pipefail

die() { echo "make-cert: $*" >&2; exit 1; }
(($# >= 2)) || die "usage: make-cert.sh DIR NAME..."
dir="$1"
shift
names=()
for name in "$@"; do
  if [[ "$name" =~ ^[0-9.]+$ || "$name" == *:* ]]; then
    names+=("IP:$name")
  elif [[ "$name" =~ ^[A-Za-z0-9*]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; then
    names+=("DNS:$name")
  else
    die "\"$name\" is neither a host name nor an IP address"
  fi
done
alt_names="$(IFS=,; echo "${names[*]}")"

mkdir -p "$dir"
# The key is made unreadable to others before anything is written to it.
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
  -subj "/CN=$1" -addext "subjectAltName=$alt_names" -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$dir/lab.key.new" -out "$dir/lab.crt.new" 2>/dev/null) || die "openssl could not make the pair"
chmod 644 "$dir/lab.crt.new"
mv -f "$dir/lab.key.new" "$dir/lab.key"
mv -f "$dir/lab.crt.new" "$dir/lab.crt"
echo "make-cert: $dir/lab.crt and $dir/lab.key for $alt_names"
