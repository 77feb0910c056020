# Sourced by the end-to-end test scripts: `check NAME EXPECTED ACTUAL` prints "ok" or "FAIL"
# with both values and counts the failures; `checks_done LABEL` prints the tally and returns
# non-zero when anything failed.
failures=0

check() {
    if [ "$2" == "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1"
        echo "  expected: $(printf '%q' "$2")"
        echo "  actual:   $(printf '%q' "$3")"
        failures=$((failures + 1))
    fi
}

# `check_unit UNIT_FILE INSTALLED_PATH BUILT_PROGRAM FOLDER`: the systemd unit, with the
# program's installed path pointed at the built one, passes `systemd-analyze verify` (skipped
# with a note where that is not installed).
check_unit() {
    if ! command -v systemd-analyze >/dev/null; then
        echo "skip unit file check: systemd-analyze is not installed"
        return
    fi
    local unit
    unit=$4/$(basename "$1")
    sed "s|$2|$3|" "$1" >"$unit"
    # The manual pages its Documentation= names are the installed package's (checked there).
    check "unit file $(basename "$1") verifies" "" "$(systemd-analyze verify --man=no "$unit" 2>&1)"
}

checks_done() {
    if [ "$failures" -eq 0 ]; then
        echo "$1: all checks passed"
    else
        echo "$1: $failures checks failed"
    fi
    [ "$failures" -eq 0 ]
}
