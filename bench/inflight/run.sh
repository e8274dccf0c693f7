#!/bin/sh
# Cost per call as the number in flight grows: N MCP `tools/call` requests to POST /http at once, each on
# a connection of its own, against the standalone fake provider answering every search after 2 s. The
# server runs alone on one core (taskset); the load program and the provider share the other. Reports,
# per burst, the server's CPU time per call (from /proc/<pid>/stat, and summed over its threads from
# schedstat for finer resolution) and the burst's wall time. Everything on 127.0.0.1; every process is
# started here and stopped at the end. Not part of CI.
#   cmake --preset bench && cmake --build build-bench --target veltrin-server fake-provider inflight-load
# Usage: bench/inflight/run.sh [BUILD_DIR] [--sizes 200,5000] [--rounds 3] [--delay-ms 2000]
#                              [--server-cpu 0] [--load-cpu 1] [--floor] [--priority]
# --floor: after each burst, the same number of requests through libcurl alone against the same provider
# (floor.c, one thread on the server's core, twice: every transfer in one multi handle, then at most 100
# per handle with new connections beyond the 1000 kept, as the server's pool does).
# --priority (root): run in a session of its own with a raised CPU share (autogroup and nice -15), so that
# on a machine others share the pinned processes get about a core each, as the measurement assumes. Without
# it the wall times measure the other load as much as the server; the CPU times per call do not.
set -eu
for a in "$@"; do
    if [ "$a" = --priority ] && [ -z "${INFLIGHT_PRIORITY:-}" ]; then
        export INFLIGHT_PRIORITY=1
        exec setsid -w sh -c 'echo -15 >/proc/self/autogroup && exec nice -n -15 "$0" "$@"' "$0" "$@"
    fi
done
build=${1:-build-bench}
[ $# -gt 0 ] && shift
sizes="200,5000"
rounds=3
delay=2000
server_cpu=0
load_cpu=1
floor=""
while [ $# -gt 0 ]; do
    case "$1" in
    --sizes) sizes=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --delay-ms) delay=$2; shift ;;
    --server-cpu) server_cpu=$2; shift ;;
    --load-cpu) load_cpu=$2; shift ;;
    --floor) floor=1 ;;
    --priority) ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
here=$(cd "$(dirname "$0")" && pwd)
. "$(cd "$(dirname "$0")/.." && pwd)/common.sh"
ulimit -n "$(ulimit -Hn)"
# CPU time of a process, dead threads included, in microseconds (clock ticks of /proc/<pid>/stat).
stat_us() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000 / hz }' "/proc/$1/stat"; }
# CPU time of the live threads of a process, in microseconds (nanoseconds in schedstat).
sched_us() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d\n", s / 1000 }'; }

taskset -c "$load_cpu" "$build/tools/fake-provider/fake-provider" --no-stream --threads 1 --delay-ms "$delay" \
    >"$work/provider" 2>/dev/null &
pids="$pids $!"
provider=$(first_line "$work/provider")

port=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 AI_API_URL="http://127.0.0.1:$provider" AI_API_KEY=sk-bench \
    AI_SEARCH_MODEL_ID=bench-model AI_STREAM=false AI_HTTP_API_KEY=bench-key AI_TIMEOUT=60 \
    VELTRIN_LOG="${VELTRIN_LOG:-info}" \
    taskset -c "$server_cpu" "$build/veltrin-server" --mode http --port "$port" 2>"$work/veltrin.log" &
server=$!
pids="$pids $server"
wait_port "$port"

if [ -n "$floor" ]; then
    ${CC:-cc} -O2 -o "$work/floor" "$here/floor.c" -lcurl
fi

echo "server on cpu $server_cpu, load and provider on cpu $load_cpu, provider delay $delay ms" \
    "${INFLIGHT_PRIORITY:+(raised CPU share)}"
printf '%6s %5s %8s %10s %10s %12s %12s\n' N round wall_ms cpu_us/call sched_us/call "ok/failed" p99_ms
r=1
while [ "$r" -le "$rounds" ]; do
    for n in $(echo "$sizes" | tr ',' ' '); do
        before=$(stat_us "$server")
        sched_before=$(sched_us "$server")
        line=$(taskset -c "$load_cpu" "$build/bench/inflight/inflight-load" "$port" "$n" bench-key 60 || true)
        after=$(stat_us "$server")
        sched_after=$(sched_us "$server")
        wall=$(echo "$line" | sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p')
        ok=$(echo "$line" | sed -n 's/.* ok=\([0-9]*\).*/\1/p')
        failed=$(echo "$line" | sed -n 's/.*failed=\([0-9]*\).*/\1/p')
        p99=$(echo "$line" | sed -n 's/.*p99_ms=\([0-9]*\).*/\1/p')
        printf '%6s %5s %8s %10s %10s %12s %12s\n' "$n" "$r" "$wall" $(((after - before) / n)) \
            $(((sched_after - sched_before) / n)) "$ok/$failed" "$p99"
        if [ -n "$floor" ]; then
            for per_handle in 0 100; do
                taskset -c "$server_cpu" "$work/floor" "http://127.0.0.1:$provider" "$n" "$per_handle" 2 | \
                    sed 's/^/       libcurl alone: /'
            done
        fi
    done
    r=$((r + 1))
done
echo "server RSS at the end: $(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$server/status"), peak $(awk '/^VmHWM/ {print $2 " kB"}' "/proc/$server/status")"
