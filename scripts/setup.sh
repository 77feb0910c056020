#!/usr/bin/env bash
# Installs what the builds need, and nothing when all of it is there already.
#   scripts/setup.sh         everything the test command builds and runs
#   scripts/setup.sh native  only what the native programs need (the run command)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
packages=(cmake ninja-build g++ libsqlite3-dev libpq-dev dpkg-dev nlohmann-json3-dev)
if [ "${1:-all}" != "native" ]; then
    packages+=(
        file clang-format clang libclang-rt-14-dev python3
        googletest libgtest-dev libbenchmark-dev
        g++-mingw-w64-i686 g++-mingw-w64-x86-64
        wine wine64 wixl msitools
        postgresql chromium nodejs systemd tzdata
        lintian logrotate prometheus systemd-container debootstrap etcd-server curl
    )
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# cpp-httplib's single header for the seat pool's client, from Debian's source package.
scripts/fetch-httplib.sh
# SQLite for the Windows builds of the usage tool, from Debian's source package.
if [ "${1:-all}" != "native" ]; then
    scripts/fetch-sqlite.sh
fi
# The report's browser check drives Chromium through playwright-core, pinned by its lock file.
if [ "${1:-all}" != "native" ] && [ ! -d tests/usage/browser/node_modules/playwright-core ]; then
    if ! command -v npm >/dev/null; then  # some Node.js packages bring npm, Debian's does not
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
    fi
    echo "setup: installing playwright-core for the report's browser check"
    (cd tests/usage/browser && npm ci --no-audit --no-fund >/dev/null)
fi
