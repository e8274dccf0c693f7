#!/bin/sh
# Runs the stdio benchmark on veltrin-server, on a C program that answers fixed bytes (the floor: pipes
# and wake-ups alone) and on the reference server-everything (node), in one go.
#   bench/stdio/compare.sh [BUILD_DIR]   (default: build)
# The reference server is installed here with `npm ci` (bench/stdio/package.json); CI does not run this.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
server="$build/veltrin-server"
[ -x "$server" ] || { echo "no $server: build first (scripts/build)" >&2; exit 1; }
if [ ! -d "$here/node_modules/@modelcontextprotocol/server-everything" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
${CC:-cc} -O2 -o "$home/stdio-floor" "$here/floor.c"
# veltrin never contacts the provider for initialize and tools/list; the address only has to be valid.
python3 "$here/stdio_bench.py" --label "veltrin-server" \
    --env HOME="$home" --env NO_COLOR=1 --env AI_API_URL=http://127.0.0.1:9 --env AI_API_KEY=bench \
    --env AI_SEARCH_MODEL_ID=bench-model --env AI_HTTP_API_KEY=bench-http-key -- "$server"
python3 "$here/stdio_bench.py" --label "C floor (fixed answers)" -- "$home/stdio-floor"
python3 "$here/stdio_bench.py" --label "node server-everything (stdio)" -- \
    node "$here/node_modules/@modelcontextprotocol/server-everything/dist/index.js" stdio
