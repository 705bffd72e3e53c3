#!/usr/bin/env bash
# Adds a user to the front's password file, or sets a new password for one:
#   add-user.sh PASSWORD_FILE USER       asks for the password twice
#   echo "$pw" | add-user.sh PASSWORD_FILE USER     takes one line from stdin
# The password is stored as a SHA-512 crypt hash (openssl passwd -6), which
# nginx checks with the system's crypt(); `htpasswd -B` (bcrypt, from
# apache2-utils) works with Debian's nginx too. nginx reads the file on every
# request: no reload is needed.
set -euo pipefail

die() { echo "add-user: $*" >&2; exit 1; }
(($# == 2)) || die "usage: add-user.sh PASSWORD_FILE USER"
file="$1"
user="$2"
[[ "$user" =~ ^[^:[:space:]]+$ ]] || die "a user name holds no ':' and no white space"

if [[ -t 0 ]]; then
  read -r -s -p "password for $user: " password && echo >&2
  read -r -s -p "again: " again && echo >&2
  [[ "$password" == "$again" ]] || die "the passwords differ"
else
  IFS= read -r password || [[ -n "$password" ]] || die "no password on stdin"
fi
[[ -n "$password" ]] || die "empty password"
hash="$(printf '%s\n' "$password" | openssl passwd -6 -stdin)"

# Other users' lines are kept; this user's line is replaced. The new file takes
# the old one's place whole.
touch "$file"
new="$(mktemp "$file.XXXXXX")"
awk -F: -v user="$user" '$1 != user' "$file" >"$new"
printf '%s:%s\n' "$user" "$hash" >>"$new"
# Readable by nginx's workers (www-data on Debian), not by everyone.
chmod 640 "$new"
if [[ "$(id -u)" == 0 ]] && getent group www-data >/dev/null; then chgrp www-data "$new"; fi
mv -f "$new" "$file"
echo "add-user: $user set in $file"
