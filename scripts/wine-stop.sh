#!/usr/bin/env bash
# Ends the project's Wine session of the lane (see wine-lane.sh); the prefix stays for the
# next run.
qav_lane_stopping=1  # ending a session needs no set-up
source "$(dirname "${BASH_SOURCE[0]}")/wine-lane.sh"
[ -d "$WINEPREFIX" ] || exit 0
timeout 30 /usr/lib/wine/wineserver -k 2>/dev/null || true
timeout 60 /usr/lib/wine/wineserver -w 2>/dev/null || true
