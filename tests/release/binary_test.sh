#!/usr/bin/env bash
# A release binary (scripts/release) needs nothing of the system but glibc 2.34 or later: no libstdc++,
# libgcc, fmt or mimalloc of the build machine, and mimalloc still takes the place of glibc's malloc for
# the whole process (libraries opened later included, so it must be exported).
# Exits 77, which ctest counts as skipped, when that binary has not been built.
#
# Usage: binary_test.sh BINARY
set -euo pipefail
# shellcheck source=SCRIPTDIR/../support/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/common.sh"
binary=$1
glibc_floor=2.34

[ -x "$binary" ] || skip "no release binary at $binary (scripts/release builds it)"

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
echo "NEEDED: $(echo $needed)"
while IFS= read -r lib; do
    [[ "$lib" =~ ^(libc\.so\.6|libm\.so\.6|ld-linux-(x86-64|aarch64)\.so\.[12])$ ]] || fail "needs $lib"
done <<<"$needed"
grep -qx libc.so.6 <<<"$needed" || fail "libc.so.6 is not among the needed libraries"

newest=$(readelf -V "$binary" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
echo "newest glibc symbol version: $newest"
[ "$(printf '%s\n%s\n' "$newest" "$glibc_floor" | sort -V | tail -n1)" = "$glibc_floor" ] ||
    fail "binds to GLIBC_$newest, newer than $glibc_floor: $(readelf -W --dyn-syms "$binary" |
        grep -o "[A-Za-z0-9_]*@GLIBC_$newest" | sort -u | tr '\n' ' ')"

exported=$(readelf -W --dyn-syms "$binary" | awk '$7 != "UND" {print $8}' | sed 's/@.*//' | sort -u)
for symbol in malloc free calloc realloc posix_memalign aligned_alloc malloc_usable_size; do
    grep -qx "$symbol" <<<"$exported" || fail "$symbol is not exported: glibc's would serve other libraries"
done
# When this machine runs it: mimalloc answers the process's allocations (its statistics appear at exit).
if stats=$(MIMALLOC_SHOW_STATS=1 "$binary" --version 2>&1 >/dev/null); then
    [[ "$stats" == *"heap stats"* ]] || fail "mimalloc does not serve the process: $stats"
    echo "mimalloc serves the process"
    # A usage error is a C++ exception from the command-line parser: it unwinds through the linked-in
    # GCC runtime, whose frame lookup src/portable/glibc_compat.cpp provides. A broken one aborts.
    set +e
    "$binary" --port not-a-port >/dev/null 2>&1
    status=$?
    set -e
    [ "$status" = 2 ] || fail "a usage error ends with status $status, not 2"
    echo "exceptions unwind"
fi
echo "PASS"
