#!/bin/sh
# Server CPU per REST search request for two or more builds of veltrin, alternating: each binary runs as its
# own server against one shared fake provider (answering at once, non-streamed), and each round loads every
# server in turn with wrk for a few seconds. CPU is the server process's user + system time from /proc
# (all threads). Everything on
# 127.0.0.1; every process is started here and stopped at the end. Not part of CI.
# Usage: bench/http/cpu.sh SECONDS ROUNDS BINARY... (the fake provider of the first binary's build is used)
set -eu
duration=$1
rounds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$(cd "$(dirname "$0")/.." && pwd)/common.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

provider_bin="$(dirname "$1")/tools/fake-provider/fake-provider"
"$provider_bin" --no-stream --threads 1 --answer "北京今天晴，最高气温 25°C。" >"$work/provider" 2>/dev/null &
pids="$pids $!"
provider=$(first_line "$work/provider")

n=0
for bin in "$@"; do
    n=$((n + 1))
    port=$(free_port)
    mkdir -p "$work/home$n"
    HOME="$work/home$n" NO_COLOR=1 AI_API_URL="http://127.0.0.1:$provider" AI_API_KEY=sk-bench \
        AI_SEARCH_MODEL_ID=bench-model AI_STREAM=false AI_HTTP_API_KEY=bench-key \
        VELTRIN_LOG="${VELTRIN_LOG:-info}" "$bin" --mode http --port "$port" 2>"$work/veltrin$n.log" &
    pids="$pids $!"
    echo "$! $port $bin" >>"$work/servers"
    wait_port "$port"
done

hz=$(getconf CLK_TCK)
r=1
while [ "$r" -le "$rounds" ]; do
    while read -r pid port bin; do
        before=$(cpu_ticks "$pid")
        requests=$(wrk -t2 -c64 -d"${duration}s" -s "$here/search.lua" "http://127.0.0.1:$port" |
            awk '/requests in/ {print $1}')
        after=$(cpu_ticks "$pid")
        awk -v r="$r" -v b="$bin" -v q="$requests" -v t=$((after - before)) -v hz="$hz" \
            'BEGIN { printf "round %d  %-40s %8d req  %6.1f us CPU/req\n", r, b, q, t * 1e6 / hz / q }'
    done <"$work/servers"
    r=$((r + 1))
done
