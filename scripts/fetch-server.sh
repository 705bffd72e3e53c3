#!/usr/bin/env bash
# Downloads the scrcpy server that the service deploys to each device,
# scrcpy-server-v2.4 from scrcpy's v2.4 release, and puts it in place only once
# its SHA-256 is the release file's:
#   bash scripts/fetch-server.sh DEST
# Exit status: 0 the file is in place; 1 the download was not the release's
# file (deleted); 2 no download (no network, no curl, an HTTP error), with what
# to download by hand and where to put it.
#
# SCRCPY_SERVER_URL replaces the address (a mirror, or a test's file server);
# the checksum is fixed: whatever the address, only that file is kept.
set -euo pipefail

readonly release_url=https://github.com/Genymobile/scrcpy/releases/download/v2.4/scrcpy-server-v2.4
readonly sha256=93c272b7438605c055e127f7444064ed78fa9ca49f81156777fd201e79ce7ba3
url="${SCRCPY_SERVER_URL:-$release_url}"

(($# == 1)) || { echo "usage: fetch-server.sh DEST" >&2; exit 2; }
dest="$1"

by_hand() {
  cat >&2 <<MSG
warning: could not download the scrcpy server ($1).
  The device list works without it; streaming a device needs it.
  Download $url
  (SHA-256 $sha256)
  and save it as $dest (or set SCRCPY_SERVER_SOURCE to its path).
MSG
  exit 2
}

command -v curl >/dev/null || by_hand "curl is not installed"
mkdir -p "$(dirname "$dest")"
# A temporary name beside the destination: the file appears there whole and
# checked, or not at all, whatever stops the download.
partial="$(mktemp "$dest.download.XXXXXX")"
trap 'rm -f "$partial"' EXIT
echo "downloading the scrcpy server from $url"
if ! error="$(curl --fail --silent --show-error --location --connect-timeout 15 --max-time 300 \
                   --output "$partial" "$url" 2>&1)"; then
  by_hand "${error:-curl failed}"
fi

actual="$(sha256sum "$partial" | cut -d' ' -f1)"
if [[ "$actual" != "$sha256" ]]; then
  cat >&2 <<MSG
error: the file downloaded from $url is not scrcpy-server-v2.4:
  its SHA-256 is $actual,
  the release file's is $sha256.
  It was deleted. Download it again, or from another network, or by hand
  from $release_url
  and save it as $dest.
MSG
  exit 1
fi
chmod 644 "$partial"
mv -f "$partial" "$dest"
trap - EXIT
echo "scrcpy server saved as $dest (SHA-256 checked)"
