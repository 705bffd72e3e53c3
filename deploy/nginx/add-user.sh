#!/usr/bin/env bash
# Adds a user to the front's password file, or sets a new password for one:
#   add-user.sh PASSWORD_FILE USER             asks for the password twice
#   echo "$pw" | add-user.sh PASSWORD_FILE USER     takes one line from stdin
#   add-user.sh --random PASSWORD_FILE USER    makes a password and prints it
# A password is taken as typed, blanks and all. It is stored as a SHA-512
# crypt hash (openssl passwd -6), which nginx checks with the system's crypt();
# `htpasswd -B` (bcrypt, from apache2-utils) works with Debian's nginx too.
# nginx reads the file on every request: no reload is needed.
set -euo pipefail

die() { echo "add-user: $*" >&2; exit 1; }
usage="usage: add-user.sh [--random] PASSWORD_FILE USER"
random=0
if [[ "${1:-}" == --random ]]; then
  random=1
  shift
fi
(($# == 2)) || die "$usage"
file="$1"
user="$2"
# nginx reads NAME:HASH lines, skips a line that starts with '#', and ends a
# name at the first ':'; a line break would end the line.
[[ -n "$user" ]] || die "an empty user name"
[[ "$user" != *[:$'\n\r']* ]] || die "a user name holds no ':' and no line break"
[[ "$user" != '#'* ]] || die "a user name does not start with '#' (nginx reads that line as a comment)"

if ((random)); then
  # 120 random bits, in characters that need no quoting anywhere.
  password="$(openssl rand -base64 15 | tr '+/' '-_')"
elif [[ -t 0 ]]; then
  IFS= read -r -s -p "password for $user: " password && echo >&2
  IFS= read -r -s -p "again: " again && echo >&2
  [[ "$password" == "$again" ]] || die "the passwords differ"
else
  IFS= read -r password || [[ -n "$password" ]] || die "no password on stdin"
fi
[[ -n "$password" ]] || die "empty password"
[[ "$password" != *$'\r'* ]] || die "a password holds no carriage return"
hash="$(printf '%s\n' "$password" | openssl passwd -6 -stdin)"

# Other users' lines are kept; this user's line is replaced. The name goes to
# awk through the environment, which takes it as it is (awk -v would read
# escapes such as \t in it). The new file takes the old one's place whole.
touch "$file"
new="$(mktemp "$file.XXXXXX")"
ADD_USER_NAME="$user" awk -F: '$1 != ENVIRON["ADD_USER_NAME"]' "$file" >"$new"
printf '%s:%s\n' "$user" "$hash" >>"$new"
# Readable by nginx's workers (www-data on Debian), not by everyone.
chmod 640 "$new"
if [[ "$(id -u)" == 0 ]] && getent group www-data >/dev/null; then chgrp www-data "$new"; fi
mv -f "$new" "$file"
if ((random)); then
  echo "add-user: $user set in $file, with the password on standard output" >&2
  printf '%s\n' "$password"
else
  echo "add-user: $user set in $file"
fi
