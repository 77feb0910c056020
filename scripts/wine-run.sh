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
# What a finished first boot leaves: wineboot writes the time stamp last.
prefix_made() {
    [ -s "$WINEPREFIX/.update-timestamp" ] && [ -d "$WINEPREFIX/drive_c/windows/system32" ]
}
(
    flock 9
    if [ ! -f "$WINEPREFIX/.qav-ready" ]; then
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        # The session is kept up through the first boot: once wineboot is done the session
        # ends, and on a busy machine it then kills wineboot's own loader before that one has
        # exited (status 137 from a boot that did all its work). So its status says nothing;
        # what the prefix holds does.
        /usr/lib/wine/wineserver -p >/dev/null 2>&1 9>&- || true
        timeout 600 "$wine" wineboot -i >/dev/null 2>&1 9>&- </dev/null || true
        if ! prefix_made; then
            echo "wine-run: the first boot of $WINEPREFIX did not finish" >&2
            exit 1
        fi
        touch "$WINEPREFIX/.qav-ready"
    fi
    /usr/lib/wine/wineserver -p >/dev/null 2>&1 9>&- || true
    # Boot the session here, so that its own processes (services.exe and friends) get no
    # descriptor of the caller; a session that runs already makes this a quick no-op.
    timeout 300 "$wine" wineboot >/dev/null 2>&1 9>&- </dev/null || true
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
