#!/usr/bin/env bash
# Makes this machine able to run the 32-bit Windows product: Wine's 32-bit build, run by
# qemu's user-mode emulator, since the kernel runs 64-bit code only. Needs root. It
#   - adds the i386 architecture and installs qemu-user, gcc-multilib and wine32:i386
#     (installing wine32 upgrades amd64 packages, libc6 among them, to matching versions);
#   - builds the library preloaded into every emulated process (scripts/wine32/qshim.c)
#     under build/wine32-shim;
#   - registers a binfmt_misc rule that hands every i386 program to qemu-i386. The rule is
#     machine-wide and lasts until reboot (or: echo -1 >/proc/sys/fs/binfmt_misc/qemu-i386).
# Does nothing that is done already. Exit 0 when the lane can run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shim=$here/../build/wine32-shim

if [ "$(id -u)" -ne 0 ]; then
    echo "wine32-setup: needs root (apt-get, binfmt_misc)" >&2
    exit 1
fi

need=()
for p in qemu-user gcc-multilib wine32:i386; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "wine32-setup: installing ${need[*]}"
    dpkg --add-architecture i386
    export DEBIAN_FRONTEND=noninteractive
    timeout 900 apt-get update -qq
    timeout 1200 apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -f "$shim/lib/i386-linux-gnu/qshim.so" ] ||
    [ "$here/wine32/qshim.c" -nt "$shim/lib/i386-linux-gnu/qshim.so" ]; then
    mkdir -p "$shim/lib/i386-linux-gnu" "$shim/lib/x86_64-linux-gnu"
    gcc -m32 -O2 -shared -fPIC -o "$shim/lib/i386-linux-gnu/qshim.so" "$here/wine32/qshim.c"
    echo 'void qshim_none(void) {}' |
        gcc -O2 -shared -fPIC -x c -o "$shim/lib/x86_64-linux-gnu/qshim.so" -
fi

binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-i386" ]; then
    # Any i386 ELF executable (e_machine 3); F: the emulator is opened now, so it works in
    # every mount namespace.
    echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
        >"$binfmt/register"
fi
echo 1 >"$binfmt/qemu-i386"
