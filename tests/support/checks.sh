# Sourced by the end-to-end test scripts: `check NAME EXPECTED ACTUAL` prints "ok" or "FAIL"
# with both values and counts the failures; `checks_done LABEL` prints the tally and returns
# non-zero when anything failed.
failures=0

# How long a test waits for the other side (a server that starts listening, a follower that
# catches up with the log, a process that ends) before it gives up. Far above what any loaded
# machine takes: those take a second or two natively and seconds under ThreadSanitizer beside
# busy loops on both cores. It only bounds a test whose event never comes; every wait ends as
# soon as the event is seen. A test that checks a deadline of the product itself waits this
# long beyond the deadline: it must end, not hang.
patience=60
# How often those waits look again; a script whose every look starts a program under an
# emulator looks less often.
poll_s=0.1

# `eventually COMMAND...`: runs COMMAND every $poll_s seconds until it succeeds (status 0), or
# until $patience seconds have passed (status 1).
eventually() {
    local deadline=$((SECONDS + patience))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep "$poll_s"
    done
}

# `end_by_term PID`: sends SIGTERM to a child of this shell and waits for it; its exit
# status. One still running $patience s later is killed (137): a stop must end, not hang.
end_by_term() {
    kill -TERM "$1" 2>/dev/null
    eventually ended "$1" || kill -KILL "$1" 2>/dev/null
    wait "$1"
}
# Whether process PID has ended (gone, or a child not yet waited for).
ended() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# `settled EXPECTED COMMAND...`: COMMAND's output once it is EXPECTED, or its last output when
# $patience seconds pass first (for a check that then shows what was seen).
settled() {
    local expected=$1 got deadline=$((SECONDS + patience))
    shift
    while true; do
        got=$("$@")
        [ "$got" == "$expected" ] || [ "$SECONDS" -ge "$deadline" ] && break
        sleep "$poll_s"
    done
    echo "$got"
}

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
