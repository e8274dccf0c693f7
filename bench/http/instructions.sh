#!/bin/sh
# User-space instructions per REST search request in veltrin (callgrind), deterministic where wrk's
# throughput on a shared machine is not: the server runs under callgrind while a keep-alive client sends
# N and then 2N requests; the difference of the two totals divided by N leaves start-up and shutdown out.
# Everything on 127.0.0.1, every process started here and stopped at the end. Not part of CI.
#   apt-get install valgrind
# Usage: bench/http/instructions.sh [BUILD_DIR] [N]
set -eu
build=${1:-build-bench}
n=${2:-2000}
. "$(cd "$(dirname "$0")/.." && pwd)/common.sh"

"$build/tools/fake-provider/fake-provider" --no-stream --threads 1 --answer "北京今天晴，最高气温 25°C。" \
    >"$work/provider" 2>/dev/null &
pids="$pids $!"
provider=$(first_line "$work/provider")

# Valgrind 3.19 cannot read clang 16's DWARF 5: a copy without debug information runs the same code.
objcopy --strip-debug "$build/veltrin-server" "$work/veltrin-server"

total() {  # requests -> instructions of the whole run
    port=$(free_port)
    mkdir -p "$work/home"
    HOME="$work/home" NO_COLOR=1 AI_API_URL="http://127.0.0.1:$provider" AI_API_KEY=sk-bench \
        AI_SEARCH_MODEL_ID=bench-model AI_STREAM=false AI_HTTP_API_KEY=bench-key VELTRIN_LOG=info \
        VELTRIN_WORKER_THREADS=1 valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" \
        "$work/veltrin-server" --mode http --port "$port" 2>"$work/veltrin.log" &
    server=$!
    pids="$pids $server"
    wait_port "$port" "$server"
    python3 - "$port" "$1" <<'PY'
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
body = '{"query":"北京天气"}'.encode()
for _ in range(n):
    c.request("POST", "/api/search", body, {"Authorization": "Bearer bench-key", "Content-Type": "application/json"})
    r = c.getresponse(); r.read()
    assert r.status == 200, r.status
PY
    kill -INT "$server"; wait "$server" || true
    callgrind_annotate "$work/cg.$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
one=$(total "$n")
two=$(total $((2 * n)))
echo "instructions per request: $(( (two - one) / n ))"
