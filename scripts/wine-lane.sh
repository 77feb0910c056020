# Sourced by the Wine scripts: the lane they work in, from QAV_WINE_LANE.
#   64 (default): the x64 build, Wine's 64-bit build, prefix build/wineprefix.
#   32: the 32-bit product, Wine's 32-bit build under qemu-i386 (scripts/wine32-setup.sh
#       makes the machine ready), prefix build/wineprefix32.
# Sets WINEPREFIX (QAV_WINEPREFIX moves it), WINEARCH for the 32-bit lane, the loader in
# $wine, and preloads the emulator's mending library wherever it was built: with the binfmt
# rule active even the 64-bit lane may start 32-bit helpers under the emulator.
lane_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "${QAV_WINE_LANE:-64}" in
    64)
        export WINEPREFIX=${QAV_WINEPREFIX:-$lane_top/build/wineprefix}
        wine=/usr/lib/wine/wine64
        ;;
    32)
        export WINEPREFIX=${QAV_WINEPREFIX:-$lane_top/build/wineprefix32}
        export WINEARCH=win32
        wine=/usr/lib/wine/wine
        ;;
    *)
        echo "QAV_WINE_LANE must be 32 or 64" >&2
        exit 2
        ;;
esac
# Without its set-up the 32-bit lane does not fail: Wine's first boot hangs until every time
# limit is spent. Say at once which step is missing instead.
if [ "${QAV_WINE_LANE:-64}" = 32 ] && [ -z "${qav_lane_stopping:-}" ]; then
    missing=
    [ -x "$wine" ] || missing="Wine's 32-bit build ($wine, package wine32:i386)"
    grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386 ||
        missing=${missing:-"the binfmt_misc rule that runs i386 programs under qemu-i386"}
    [ -f "$lane_top/build/wine32-shim/lib/i386-linux-gnu/qshim.so" ] ||
        missing=${missing:-"the emulator's mending library of this tree (build/wine32-shim)"}
    if [ -n "$missing" ]; then
        echo "the 32-bit Wine lane is not set up: $missing is missing;" \
            "run scripts/wine32-setup.sh as root in this tree first" >&2
        exit 2
    fi
fi
if [ -f "$lane_top/build/wine32-shim/lib/i386-linux-gnu/qshim.so" ]; then
    export LD_PRELOAD="$lane_top/build/wine32-shim/\$LIB/qshim.so"
fi
