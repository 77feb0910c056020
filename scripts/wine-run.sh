#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's own prefix of the lane (see
# wine-lane.sh: QAV_WINE_LANE=64, the default, or 32). The prefix is made on first use and
# its server kept alive between programs, so that every test does not pay for a session
# boot; scripts/wine-stop.sh ends it. Nothing started while the lock is held may keep its
# descriptor, and the server keeps none of the caller's output either: it outlives this
# script, and a pipe it held open would never close.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-lane.sh"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if [ ! -f "$WINEPREFIX/.qav-ready" ]; then
        rm -rf "$WINEPREFIX"
        timeout 600 "$wine" wineboot -i >/dev/null 2>&1 9>&- </dev/null
        timeout 120 /usr/lib/wine/wineserver -w >/dev/null 2>&1 9>&-
        touch "$WINEPREFIX/.qav-ready"
    fi
    /usr/lib/wine/wineserver -p >/dev/null 2>&1 9>&- || true
    # Boot the session here, so that its own processes (services.exe and friends) get no
    # descriptor of the caller; a session that runs already makes this a quick no-op.
    timeout 300 "$wine" wineboot >/dev/null 2>&1 9>&- </dev/null || true
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
