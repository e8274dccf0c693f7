# shellcheck shell=bash
# What the shell tests share. Sourced, not run: . "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
# Exit status 77 is what ctest counts as skipped.

# Ends the test as failed, saying why. A test that has more to show (its captured output, a log) defines
# `on_fail`, which runs first.
fail() {
    echo "FAIL: $*"
    if declare -F on_fail >/dev/null; then on_fail || true; fi
    exit 1
}

# Ends the test as skipped, saying why it cannot run here.
skip() {
    echo "SKIP: $*"
    exit 77
}

# Marks the start of a stage in the test's output.
step() { echo "== $*"; }

# Waits (bounded) until `command...` succeeds: wait_until SECONDS command...; returns 1 once the seconds
# have passed.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
