#!/usr/bin/env bash
# Fetches cpp-httplib, the HTTP server library of `qavusage serve`, as Debian's source package
# (the upstream header with Debian's own patches applied) into .deps/cpp-httplib. The binary
# package's header is split for a shared library that only the native build could link, and
# hides the connection internals the server bounds; the whole header builds the same on Linux
# and on both Windows targets. Debian's own package lists are used, in a folder of this script,
# so the machine's apt configuration is left as it was.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
target=.deps/cpp-httplib
if [ -f "$target/httplib.h" ]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial"
for suite in "bookworm bookworm-updates|http://deb.debian.org/debian" \
    "bookworm-security|http://deb.debian.org/debian-security"; do
    cat >>"$work/sources/debian-src.sources" <<SRC
Types: deb-src
URIs: ${suite#*|}
Suites: ${suite%%|*}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

SRC
done
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/sources"
    -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
echo "setup: fetching Debian's source package of cpp-httplib"
apt-get "${apt_options[@]}" update -qq
(cd "$work" && apt-get "${apt_options[@]}" source --download-only -qq cpp-httplib >/dev/null)
# apt checked the files against Debian's signed lists; dpkg-source only warns that it has no key.
(cd "$work" && dpkg-source -x --no-copy ./cpp-httplib_*.dsc unpacked >unpack.log 2>&1) ||
    { cat "$work/unpack.log" >&2; exit 1; }
version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$work/unpacked/httplib.h")
case "$version" in
0.11.*) ;;
*)
    echo "setup: cpp-httplib $version is not the 0.11 series this project is built against" >&2
    exit 1
    ;;
esac
mkdir -p "$target"
cp "$work/unpacked/httplib.h" "$work/unpacked/LICENSE" "$target/"
cp "$work"/cpp-httplib_*.dsc "$target/"
echo "setup: cpp-httplib $version in $target"
