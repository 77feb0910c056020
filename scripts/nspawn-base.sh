#!/usr/bin/env bash
# The minimal Debian that the package's systemd test boots in a container, made once from
# Debian's mirror with debootstrap and kept in QAV_NSPAWN_BASE (/var/tmp/qav-nspawn-base; not
# under /tmp, which may be small). Does nothing when it is there. Needs root and debootstrap.
# The test command starts it early in the background: it waits on the network, not the CPU.
set -uo pipefail
base=${QAV_NSPAWN_BASE:-/var/tmp/qav-nspawn-base}
[ -e "$base/etc/os-release" ] && exit 0
echo "== the container's Debian system, into $base (once)"
# One maker at a time: the test command may have started it already.
exec 9>"$base.lock"
flock 9
[ -e "$base/etc/os-release" ] && exit 0
log=$(mktemp /var/tmp/qav-debootstrap.XXXXXX)
rm -rf "$base"
if ! debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,adduser,logrotate,libpq5,libsqlite3-0 \
    bookworm "$base" http://deb.debian.org/debian >"$log" 2>&1; then
    tail -20 "$log"
    rm -rf "$base" "$log"
    echo "FAIL: debootstrap"
    exit 1
fi
rm -f "$log"
