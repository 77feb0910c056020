#!/usr/bin/env bash
# Takes cpp-httplib's single header, httplib.h, from Debian's source package of cpp-httplib
# (scripts/debian-source.sh), for the seat pool's client in every build: Debian's binary
# package splits the header and a shared library, which the Windows builds cannot link.
# Result: build/httplib/httplib.h, its LICENSE and VERSION (the Debian version it came from).
# Does nothing when that is there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$top/build/httplib
[ -f "$out/httplib.h" ] && [ -f "$out/VERSION" ] && exit 0

. "$top/scripts/debian-source.sh"
work=$(mktemp -d /tmp/qav-httplib.XXXXXX)
trap 'rm -rf "$work"' EXIT
unpack_debian_source cpp-httplib "$work"
mkdir -p "$out.new"
cp "$work/src/httplib.h" "$work/src/LICENSE" "$out.new/"
echo "$DEBIAN_SOURCE_VERSION" >"$out.new/VERSION"
rm -rf "$out"
mv "$out.new" "$out"
echo "fetch-httplib: cpp-httplib $(cat "$out/VERSION") from Debian's source package in $out"
