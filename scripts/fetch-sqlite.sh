#!/usr/bin/env bash
# Makes SQLite's single-file source, sqlite3.c with its sqlite3.h, for the Windows builds of
# the usage tool, from Debian's source package of SQLite: apt checks the package against
# Debian's signed indexes, dpkg-source unpacks it with Debian's patches, and SQLite's own
# build makes the single file (`./configure && make sqlite3.c`, which needs tclsh). No
# prebuilt binary is used. Needs root the first time (a deb-src entry, apt-get).
# Result: build/sqlite/sqlite3.c, sqlite3.h and VERSION (the Debian version it came from).
# Does nothing when that is there already.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$top/build/sqlite
[ -f "$out/sqlite3.c" ] && [ -f "$out/sqlite3.h" ] && [ -f "$out/VERSION" ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# Debian's source packages, beside the binary ones this machine already takes.
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >/etc/apt/sources.list.d/qavlin-sources.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
fi
for p in dpkg-dev tcl make gcc; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done

work=$(mktemp -d /tmp/qav-sqlite.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# _apt cannot write here; the download is still checked against the signed index.
apt-get source -qq --download-only sqlite3 2>&1 | grep -v 'unsandboxed' || true
dsc=$(ls sqlite3_*.dsc)
# Its maintainer's signature needs Debian's keyring, which this machine need not have; the
# files were checked by apt already. What it says is shown only when it fails.
dpkg-source -x "$dsc" src >/dev/null 2>unpack.log || { cat unpack.log >&2; exit 1; }
cd src
./configure >/dev/null
make sqlite3.c >/dev/null
mkdir -p "$out.new"
cp sqlite3.c sqlite3.h "$out.new/"
echo "${dsc%.dsc}" | sed 's/^sqlite3_//' >"$out.new/VERSION"
rm -rf "$out"
mv "$out.new" "$out"
echo "fetch-sqlite: SQLite $(cat "$out/VERSION") from Debian's source package in $out"
