#!/bin/sh
# Runs the Windows build of the service under Wine for the system tests:
#   RELAY_SERVICE_COMMAND="$PWD/scripts/wine-service.sh $PWD/build-win/scrcpy-relay.exe"
# with WINEPREFIX set. scripts/test.sh starts a persistent Wine server and warms
# it, so that Wine's helper processes hold none of a test's pipes. Wine 8's
# server now and then dies while it tears down an ended service (an assertion
# in its socket code); a service started after that would start a server of its
# own, whose helpers would inherit the test's pipes. So a server that has gone
# is started again and warmed first.
set -eu
server_running() {
  for comm in /proc/[0-9]*/comm; do
    # Silenced first: a process that ends meanwhile must add nothing to the
    # service's stderr, which the tests read.
    read -r name 2>/dev/null <"$comm" || continue
    [ "$name" = wineserver64 ] || continue
    if tr '\0' '\n' 2>/dev/null <"${comm%/comm}/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}
# Starting and warming are a courtesy to the tests' pipes: if either fails (a
# dying server may still hold the prefix), the service starts all the same
# rather than this script ending with status 1 and no word.
if ! server_running; then
  wineserver -p >>"$WINEPREFIX.log" 2>&1 || echo "wineserver -p: status $?" >>"$WINEPREFIX.log"
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || echo "warming: status $?" >>"$WINEPREFIX.log"
fi
exec wine "$@"
