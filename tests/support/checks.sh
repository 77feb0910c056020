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

checks_done() {
    if [ "$failures" -eq 0 ]; then
        echo "$1: all checks passed"
    else
        echo "$1: $failures checks failed"
    fi
    [ "$failures" -eq 0 ]
}
