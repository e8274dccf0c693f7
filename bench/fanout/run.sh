#!/bin/sh
# Fan-out benchmark against the standalone fake provider (a separate process, so the reported peak RSS is
# the engine's). Build first:
#   cmake --preset bench && ninja -C build-bench fanout_bench fake-provider
# Usage: bench/fanout/run.sh [BUILD_DIR] [--close] [--floor] [extra fanout_bench options]
# --close: the provider closes every connection after its answer (one answer per connection), so every
# request opens a new connection.
# --floor: then, against the same provider, the same sizes and runs through libcurl alone (floor.c), the
# floor this machine sets for the engine.
set -eu
build=${1:-build-bench}
[ $# -gt 0 ] && shift
provider_opts=""
floor=""
while [ $# -gt 0 ]; do
    case "$1" in
    --close) provider_opts="--close" ;;
    --floor) floor=1 ;;
    *) break ;;
    esac
    shift
done
# The floor repeats the benchmark's sizes and runs.
sizes="10,100,1000"
runs=2
prev=""
for a in "$@"; do
    [ "$prev" = "--sizes" ] && sizes=$a
    [ "$prev" = "--runs" ] && runs=$a
    prev=$a
done

out=$(mktemp)
# shellcheck disable=SC2086
"$build/tools/fake-provider/fake-provider" --delay-ms 200 --threads 1 $provider_opts >"$out" 2>/dev/null &
provider=$!
trap 'kill "$provider" 2>/dev/null; rm -f "$out"' EXIT
i=0
while [ ! -s "$out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -n 1 "$out")
VELTRIN_LOG=${VELTRIN_LOG:-info} "$build/bench/fanout/fanout_bench" --url "http://127.0.0.1:$port" --delay-ms 200 "$@" 2>/dev/null

if [ -n "$floor" ]; then
    here=$(dirname "$0")
    ${CC:-cc} -O2 -o "$build/bench/fanout/fanout-floor" "$here/floor.c" -lcurl -lpthread
    echo "libcurl alone (floor.c: 16 multi handles on each of 2 threads):"
    for n in $(echo "$sizes" | tr ',' ' '); do
        "$build/bench/fanout/fanout-floor" "http://127.0.0.1:$port" "$n" 16 2 "$runs" 200
    done
fi
