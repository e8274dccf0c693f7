#!/bin/sh
# Fan-out benchmark against the standalone fake provider (a separate process, so the reported peak RSS is
# the engine's). Build first:
#   cmake --preset bench && ninja -C build-bench fanout_bench fake-provider
# Usage: bench/fanout/run.sh [BUILD_DIR] [--close] [extra fanout_bench options]
# --close: the provider closes every connection after its answer (one answer per connection), so every
# request opens a new connection.
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
provider_opts=""
if [ "${1:-}" = "--close" ]; then
    provider_opts="--close"
    shift
fi
out=$(mktemp)
# shellcheck disable=SC2086
"$build/tools/fake-provider/fake-provider" --delay-ms 200 --threads 1 $provider_opts >"$out" 2>/dev/null &
provider=$!
trap 'kill "$provider" 2>/dev/null; rm -f "$out"' EXIT
i=0
while [ ! -s "$out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -n 1 "$out")
VELTRIN_LOG=${VELTRIN_LOG:-info} "$build/bench/fanout/fanout_bench" --url "http://127.0.0.1:$port" --delay-ms 200 "$@" 2>/dev/null
