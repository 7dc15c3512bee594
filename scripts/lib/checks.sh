# shellcheck shell=bash
# Sourced by the check scripts: one "PASS: what" or "FAIL: what" line per check, their tally, and
# the closing line "N passed, N failed" that scripts/test.sh shows for the stage.
#
#   result OK|FAIL WHAT          counts one check and prints its line
#   check WHAT COMMAND...        runs COMMAND; OK when it succeeds
#   checks_add PASSED FAILED     counts checks that printed their own lines (a test program's totals)
#   checks_summary               prints the closing line; succeeds when nothing failed
checks_passed=0
checks_failed=0

result() {
    if [ "$1" = OK ]; then
        checks_passed=$((checks_passed + 1))
        echo "PASS: $2"
    else
        checks_failed=$((checks_failed + 1))
        echo "FAIL: $2"
    fi
}

check() {
    local what=$1
    shift
    if "$@"; then result OK "$what"; else result FAIL "$what"; fi
}

checks_add() {
    checks_passed=$((checks_passed + $1))
    checks_failed=$((checks_failed + $2))
}

checks_summary() {
    echo "$checks_passed passed, $checks_failed failed"
    [ "$checks_failed" -eq 0 ]
}
