#!/usr/bin/env bash
# scripts/demo as a user runs it: its printed curl search works, and Ctrl+C (SIGINT to its process group)
# stops the server and the fake provider and removes its throwaway folder.
#
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
src=$1
build=$2
work=$(mktemp -d)
demo=""
cleanup() {
    [ -n "$demo" ] && kill -TERM "$demo" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# A failure shows what the demo printed.
on_fail() { [ -f "$work/out" ] && cat "$work/out"; }

# Its own session and process group, as a terminal gives a foreground command.
setsid "$src/scripts/demo" --build-dir "$build" >"$work/out" 2>&1 </dev/null &
demo=$!
wait_until 30 grep -q '^  curl ' "$work/out" || fail "no curl line printed"
[ "$(ps -o pgid= -p "$demo" | tr -d ' ')" = "$demo" ] || fail "the demo does not lead its process group"

for needle in "Console       http://localhost:" "password: demo-" "MCP over SSE  http://127.0.0.1:" \
    "MCP /http     http://127.0.0.1:" '"mcpServers"' '"type": "sse"'; do
    grep -qF -- "$needle" "$work/out" || fail "the output lacks $needle"
done
# The snippet is JSON a host can read.
if command -v node >/dev/null; then
    sed -n '/^{$/,/^}$/p' "$work/out" | node -e 'JSON.parse(require("fs").readFileSync(0, "utf8"))' ||
        fail "the registration snippet is not JSON"
fi

curl_line=$(grep '^  curl ' "$work/out")
answer=$(bash -c "$curl_line") || fail "the printed curl failed"
echo "$answer"
[[ "$answer" == *'"result":"A demo answer from the fake provider'* ]] || fail "search answer: $answer"

demo_home=$(sed -n 's/^  Server log    \(.*\)\/server.log$/\1/p' "$work/out")
[ -d "$demo_home" ] || fail "no throwaway folder"
children=$(ps -o pid= --ppid "$demo" | tr -d ' ')
[ "$(echo "$children" | wc -w)" = 2 ] || fail "the demo runs $(echo "$children" | wc -w) processes, not 2"

kill -INT -- "-$demo"
wait_until 20 bash -c "! kill -0 $demo 2>/dev/null" || fail "the demo did not end after Ctrl+C"
set +e
wait "$demo"
status=$?
set -e
demo=""
[ "$status" = 0 ] || fail "the demo ended with status $status"
for pid in $children; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after Ctrl+C"
done
[ ! -e "$demo_home" ] || fail "$demo_home is left behind"
grep -q '^Stopped.$' "$work/out" || fail "no stop message"
echo "PASS"
