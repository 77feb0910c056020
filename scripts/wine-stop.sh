#!/usr/bin/env bash
# Ends the project's Wine session (see wine-run.sh); the prefix stays for the next run.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${QAV_WINEPREFIX:-$here/../build/wineprefix}
[ -d "$WINEPREFIX" ] || exit 0
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
