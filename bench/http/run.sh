#!/bin/sh
# REST search through veltrin vs. the same load through a plain nginx reverse proxy, both against the
# standalone fake provider answering at once; then GET /health. Everything on 127.0.0.1; every process is
# started here and stopped at the end. Not part of CI.
#   apt-get install wrk nginx-light
#   cmake --preset bench && cmake --build build-bench --target veltrin-server fake-provider
# Usage: bench/http/run.sh [BUILD_DIR] [DURATION_SECONDS] [ROUNDS]
set -eu
build=${1:-build-bench}
duration=${2:-10}
rounds=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
. "$(cd "$(dirname "$0")/.." && pwd)/common.sh"

"$build/tools/fake-provider/fake-provider" --no-stream --threads "${PROVIDER_THREADS:-1}" \
    --answer "北京今天晴，最高气温 25°C。" >"$work/provider" 2>/dev/null &
pids="$pids $!"
provider=$(first_line "$work/provider")

veltrin=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 AI_API_URL="http://127.0.0.1:$provider" AI_API_KEY=sk-bench \
    AI_SEARCH_MODEL_ID=bench-model AI_STREAM=false AI_HTTP_API_KEY=bench-key VELTRIN_LOG="${VELTRIN_LOG:-info}" \
    "$build/veltrin-server" --mode http --port "$veltrin" 2>"$work/veltrin.log" &
server=$!
pids="$pids $server"
wait_port "$veltrin"

proxy=$(free_port)
mkdir -p "$work/nginx"
sed -e "s/@PORT@/$proxy/" -e "s/@UPSTREAM@/$provider/" "$here/nginx.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids="$pids $!"
wait_port "$proxy"

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$server/status"; }
run() {  # name port script
    echo "== $1"
    wrk -t2 -c64 -d"${duration}s" --latency -s "$here/$3" "http://127.0.0.1:$2" | \
        grep -E 'Requests/sec|Latency  |  99%|  50%|Non-2xx|Socket errors|requests in'
}

echo "veltrin RSS idle: $(rss)"
r=1
while [ $r -le "$rounds" ]; do
    run "veltrin POST /api/search, round $r" "$veltrin" search.lua
    echo "veltrin RSS after round: $(rss)"
    run "nginx -> fake provider, round $r" "$proxy" chat.lua
    r=$((r + 1))
done
echo "== veltrin GET /health"
wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$veltrin/health" | \
    grep -E 'Requests/sec|Latency  |  99%|Non-2xx|Socket errors'
echo "veltrin RSS after /health: $(rss), peak $(awk '/^VmHWM/ {print $2 " kB"}' "/proc/$server/status")"
