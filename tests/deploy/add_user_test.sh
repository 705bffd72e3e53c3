#!/usr/bin/env bash
# deploy/nginx/add-user.sh: a second run for a user replaces that user's line
# whatever the name holds (awk once read `\t` in a name as a tab, kept the old
# line first, and nginx went on taking the old password); a password keeps its
# blanks, typed at a terminal or given on stdin; names that cannot be in the
# file are refused; --random makes a password and prints it. Each hash is
# checked with openssl, as nginx checks it with crypt().
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
file="$work/htpasswd"

# The hash on USER's lines (one each), for a look at what nginx would take.
hashes_of() { USER_NAME="$1" awk -F: '$1 == ENVIRON["USER_NAME"] { print substr($0, length($1) + 2) }' "$file"; }
# Whether HASH is the SHA-512 crypt hash of PASSWORD.
matches() {
  local hash="$1" password="$2" salt
  salt="$(cut -d'$' -f3 <<<"$hash")"
  [[ "$(printf '%s\n' "$password" | openssl passwd -6 -salt "$salt" -stdin)" == "$hash" ]]
}
# Runs add-user.sh with the password typed twice at a terminal.
typed() {
  python3 - "$@" <<'PY'
import os, pty, sys
password = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "deploy/nginx/add-user.sh"] + sys.argv[2:])
out = b""
typed = 0
while True:
    try:
        data = os.read(fd, 1024)
    except OSError:
        break
    if not data:
        break
    out += data
    # One answer per prompt, as a person would type it.
    while out.count(b": ") > typed and typed < 2:
        os.write(fd, password.encode() + b"\r")
        typed += 1
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
PY
}

# name | how the password is given | password: each run sets its password,
# and afterwards the user has one line, holding the last one.
cases=(
  'a\tb|stdin|first one;second one'
  'carol|stdin|  blanks around  ;	tab first'
  'dave|terminal|  typed with blanks  ;again, typed '
  'Jane Doe|stdin|pw'
)
printf 'other:%s\n' "$(openssl passwd -6 -stdin <<<'other pw')" >"$file"
for entry in "${cases[@]}"; do
  IFS='|' read -r user how passwords <<<"$entry"
  IFS=';' read -r -a list <<<"$passwords"
  ok=1
  for password in "${list[@]}"; do
    if [[ "$how" == terminal ]]; then
      typed "$password" "$file" "$user" >"$work/out" 2>&1 || { fail "$user: $(cat "$work/out")"; ok=0; }
    else
      printf '%s\n' "$password" | bash deploy/nginx/add-user.sh "$file" "$user" >"$work/out" 2>&1 \
        || { fail "$user: $(cat "$work/out")"; ok=0; }
    fi
  done
  mapfile -t found < <(hashes_of "$user")
  last="${list[${#list[@]} - 1]}"
  if ((${#found[@]} != 1)); then
    fail "$user: ${#found[@]} lines after ${#list[@]} runs: $(cat "$file")"
  elif ! matches "${found[0]}" "$last"; then
    fail "$user: the line does not hold \"$last\""
  elif ((${#list[@]} > 1)) && matches "${found[0]}" "${list[0]}"; then
    fail "$user: the first password still works"
  elif ((ok)); then
    echo "ok   $user, password by $how"
  fi
done
mapfile -t found < <(hashes_of other)
if ((${#found[@]} != 1)) || ! matches "${found[0]}" 'other pw'; then fail "another user's line changed: $(cat "$file")"; fi

# Names nginx cannot match, refused before the file is touched.
cp "$file" "$work/before"
before=$failures
for user in 'a:b' $'a\nb' $'a\rb' '#admin' ''; do
  if printf 'pw\n' | bash deploy/nginx/add-user.sh "$file" "$user" >"$work/out" 2>&1; then
    fail "the name $(printf %q "$user") was taken"
  elif ! cmp -s "$work/before" "$file"; then
    fail "the name $(printf %q "$user") changed the file"
  fi
done
((failures > before)) || echo "ok   names with ':', a line break or a leading '#' refused"

# --random: the password is the one line on stdout, and it is the one set.
if ! password="$(bash deploy/nginx/add-user.sh --random "$file" eve 2>"$work/err" </dev/null)"; then
  fail "--random: $(cat "$work/err")"
else
  mapfile -t found < <(hashes_of eve)
  if [[ ! "$password" =~ ^[A-Za-z0-9_-]{20,}$ ]]; then
    fail "--random printed \"$password\""
  elif ((${#found[@]} != 1)) || ! matches "${found[0]}" "$password"; then
    fail "--random set another password than it printed"
  else
    echo "ok   --random"
  fi
fi
exit $((failures > 0))
