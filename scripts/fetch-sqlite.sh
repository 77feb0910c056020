#!/usr/bin/env bash
# Makes SQLite's single-file source, sqlite3.c with its sqlite3.h, for the Windows builds of
# the usage tool, from Debian's source package of SQLite (scripts/debian-source.sh); SQLite's
# own build makes the single file (`./configure && make sqlite3.c`, which needs tclsh).
# Result: build/sqlite/sqlite3.c, sqlite3.h and VERSION (the Debian version it came from).
# Does nothing when that is there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$top/build/sqlite
[ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && [ -f "$out/VERSION" ] && exit 0

. "$top/scripts/debian-source.sh"
export DEBIAN_FRONTEND=noninteractive
for p in tcl make gcc; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done

work=$(mktemp -d /tmp/qav-sqlite.XXXXXX)
trap 'rm -rf "$work"' EXIT
unpack_debian_source sqlite3 "$work"
cd "$work/src"
./configure >/dev/null
make sqlite3.c >/dev/null
mkdir -p "$out.new"
cp sqlite3.c sqlite3.h "$out.new/"
echo "$DEBIAN_SOURCE_VERSION" >"$out.new/VERSION"
rm -rf "$out"
mv "$out.new" "$out"
echo "fetch-sqlite: SQLite $(cat "$out/VERSION") from Debian's source package in $out"
