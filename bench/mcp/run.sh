#!/usr/bin/env bash
# MCP over HTTP benchmarks against the built binary and the standalone fake provider (not run in CI):
#   1. N idle SSE sessions with a 1-second heartbeat: server RSS per session, heartbeat CPU;
#   2. wrk on POST /http tools/list and on GET /health, same server, alternating;
#   3. M sessions making tool calls for S seconds against a provider that answers after 200 ms: every
#      answer must come back on its own session.
#   bench/mcp/run.sh [build-dir=build] [N=1000] [M=200] [S=60]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-build}"; n="${2:-1000}"; m="${3:-200}"; s="${4:-60}"
server="$root/$build/veltrin-server"
provider_bin="$root/$build/tools/fake-provider/fake-provider"
ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

"$provider_bin" --port 0 --delay-ms 200 --answer "soak answer" > "$work/provider.port" 2>"$work/provider.log" &
pids+=($!)
until [ -s "$work/provider.port" ]; do sleep 0.05; done
provider_port="$(head -n1 "$work/provider.port")"

port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 VELTRIN_LOG=warn AI_API_URL="http://127.0.0.1:$provider_port" AI_API_KEY=bench \
    AI_SEARCH_MODEL_ID=bench-model AI_HTTP_API_KEY=bench-key AI_HTTP_MAX_SSE_CONNECTIONS=$(( n > m ? n + 10 : m + 10 )) \
    AI_HTTP_SSE_HEARTBEAT=1 "$server" --mode http --port "$port" 2>"$work/server.log" &
server_pid=$!
pids+=($server_pid)
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.05; done

echo "== $n idle SSE sessions, 1 s heartbeat"
node "$root/bench/mcp/sessions.mjs" "$port" bench-key "$server_pid" "$n" 20

echo "== wrk: POST /http tools/list vs GET /health (-t2 -c64 -d8s)"
for round in 1 2; do
    echo "-- round $round: POST /http tools/list"
    wrk -t2 -c64 -d8s --latency -s "$root/bench/mcp/tools_list.lua" "http://127.0.0.1:$port/http" | grep -E 'Requests/sec|99%|Non-2xx|Socket errors' || true
    echo "-- round $round: GET /health"
    wrk -t2 -c64 -d8s --latency "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|99%|Non-2xx|Socket errors' || true
done

echo "== $m sessions making tool calls for $s s (provider answers after 200 ms)"
node "$root/bench/mcp/soak.mjs" "$port" bench-key "$m" "$s"
echo "server RSS after the soak: $(grep VmRSS /proc/$server_pid/status)"
